// The system's waveform service behind ours, on a device it really opens
// (skipped where it has none): the system is never given the caller's
// memory, and its callback runs nothing of ours but a post.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/orvanta.h"
#include "platform/audio_faults.h"
#include "platform/audio_service.h"
#include "platform/diagnostics.h"
#include "platform/messages.h"

using namespace platform;

namespace {

// The caller's memory in one piece, to be looked at after it was given up.
struct CallerMemory {
  static constexpr std::uint32_t kBlock = 4096;  // 0.37 s at 11025 Hz, 8 bits, mono
  WAVEHDR headers[2];
  char blocks[2][kBlock];
};

// For input (true) and output (false).
class SystemServiceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    _putenv("ORVANTA_AUDIO=winmm");
    DiscardMessages();
    ClearFaults();
    SetErrorSink([this](const std::string& line) { reports.push_back(line); });
    window = AllocateHWnd([this](TMessage& m) { notes.push_back(m); });
    const WAVEFORMATEX f = orvanta::BuildPcmFormat(1, 11025, 8).Format;  // the plain record
    if ((input ? waveInOpen(&handle, WAVE_MAPPER, &f, window, 0, CALLBACK_WINDOW)
               : waveOutOpen(&handle, WAVE_MAPPER, &f, window, 0, CALLBACK_WINDOW)) != MMSYSERR_NOERROR)
      GTEST_SKIP() << "the system opens no " << (input ? "input" : "output") << " device here";
  }
  void TearDown() override {
    ClearFaults();
    if (handle && window) {
      Reset();
      for (WAVEHDR& h : memory->headers)
        (void)(input ? waveInUnprepareHeader(handle, &h, sizeof h) : waveOutUnprepareHeader(handle, &h, sizeof h));
      (void)(input ? waveInClose(handle) : waveOutClose(handle));
    }
    if (window) DeallocateHWnd(window);
    SetWakeHook(nullptr);
    SetErrorSink(nullptr);
    DiscardMessages();
  }

  // Both headers prepared and queued (output: silence), the input started.
  void QueueBoth() {
    for (int k = 0; k < 2; ++k) {
      WAVEHDR& h = memory->headers[k];
      h = WAVEHDR{};
      h.lpData = memory->blocks[k];
      h.dwBufferLength = CallerMemory::kBlock;
      std::memset(h.lpData, 0x80, CallerMemory::kBlock);
      ASSERT_EQ(input ? waveInPrepareHeader(handle, &h, sizeof h) : waveOutPrepareHeader(handle, &h, sizeof h),
                MMSYSERR_NOERROR);
      ASSERT_EQ(input ? waveInAddBuffer(handle, &h, sizeof h) : waveOutWrite(handle, &h, sizeof h), MMSYSERR_NOERROR);
      EXPECT_EQ(HeaderFlags(h) & (WHDR_INQUEUE | WHDR_DONE), WHDR_INQUEUE);
    }
    if (input) {
      ASSERT_EQ(waveInStart(handle), MMSYSERR_NOERROR);
    }
  }
  MMRESULT Reset() { return input ? waveInReset(handle) : waveOutReset(handle); }

  const bool input = GetParam();
  std::unique_ptr<CallerMemory> memory = std::make_unique<CallerMemory>();
  std::vector<std::string> reports;
  std::vector<TMessage> notes;
  HWND window = 0;
  std::int32_t handle = 0;
};

TEST_P(SystemServiceTest, TheCallbackOnlyPostsAndTheCallerSeesItsOwnHeadersComeBack) {
  std::mutex lock;
  std::vector<std::thread::id> hookThreads;
  SetWakeHook([&] {
    std::lock_guard<std::mutex> g(lock);
    hookThreads.push_back(std::this_thread::get_id());
  });
  QueueBoth();
  // No loop runs meanwhile: whatever the system's thread did, it only posted.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  {
    std::lock_guard<std::mutex> g(lock);
    for (const auto& id : hookThreads) EXPECT_EQ(id, std::this_thread::get_id()) << "the hook ran on the system's thread";
  }
  const UINT done = input ? MM_WIM_DATA : MM_WOM_DONE;
  for (int waits = 0; waits < 40 && std::count_if(notes.begin(), notes.end(), [&](const TMessage& m) {
                                      return m.Msg == done;
                                    }) < 2;
       ++waits) {
    WaitMessage(50);
    ProcessMessages();
  }
  std::vector<LPARAM> back;
  for (const TMessage& m : notes)
    if (m.Msg == done) {
      EXPECT_EQ(m.WParam, static_cast<WPARAM>(handle));
      back.push_back(m.LParam);
    }
  ASSERT_EQ(back, (std::vector<LPARAM>{reinterpret_cast<LPARAM>(&memory->headers[0]),
                                       reinterpret_cast<LPARAM>(&memory->headers[1])}));
  for (const WAVEHDR& h : memory->headers) {
    EXPECT_EQ(HeaderFlags(h) & (WHDR_INQUEUE | WHDR_DONE | WHDR_PREPARED), WHDR_DONE | WHDR_PREPARED);
    if (input) {
      EXPECT_EQ(h.dwBytesRecorded, CallerMemory::kBlock);
    }
  }
}

TEST_P(SystemServiceTest, ADeviceThatRefusesToLetGoKeepsBuffersOfItsOwnNeverTheCallers) {
  QueueBoth();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The system refuses to give the buffers back and to close (the faults
  // answer in its place), then the component gives up: it destroys the window.
  InjectFault(input ? AudioCall::InReset : AudioCall::OutReset, MMSYSERR_ERROR, 0, -1);
  InjectFault(input ? AudioCall::InClose : AudioCall::OutClose, MMSYSERR_ERROR, 0, -1);
  EXPECT_NE(Reset(), MMSYSERR_NOERROR);
  EXPECT_NE(input ? waveInClose(handle) : waveOutClose(handle), MMSYSERR_NOERROR);
  DeallocateHWnd(window);
  window = 0;
  ClearFaults();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("never freed"), std::string::npos) << reports[0];

  // The caller frees its memory, which gets new contents. The device still
  // runs; had it been given the caller's buffers, it would have finished
  // them by now.
  std::memset(static_cast<void*>(memory.get()), 0x5A, sizeof *memory);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ProcessMessages();
  const auto* bytes = reinterpret_cast<const unsigned char*>(memory.get());
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof *memory, [](unsigned char b) { return b == 0x5A; }))
      << "the service wrote memory that the caller had freed";
  handle = 0;  // left to the system for good
}

INSTANTIATE_TEST_SUITE_P(Directions, SystemServiceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Input" : "Output"; });

}  // namespace
