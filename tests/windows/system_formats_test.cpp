// Formats on the system's waveform service: one beyond 8 and 16 bits opens
// in the extensible record, one the service cannot carry is refused with a
// report that names it, and blocks move whole frames, as on our own
// service. Skipped where the system opens no device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orvanta/orvanta.h"
#include "platform/audio_service.h"
#include "platform/diagnostics.h"
#include "platform/messages.h"

using namespace platform;

namespace {

// For input (true) and output (false).
class SystemServiceFormatTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    _putenv("ORVANTA_AUDIO=winmm");
    DiscardMessages();
    SetErrorSink([this](const std::string& line) { reports.push_back(line); });
    window = AllocateHWnd([](TMessage&) {});
  }
  void TearDown() override {
    if (handle) {
      for (WAVEHDR& h : headers)
        (void)(input ? waveInUnprepareHeader(handle, &h, sizeof h) : waveOutUnprepareHeader(handle, &h, sizeof h));
      (void)(input ? waveInClose(handle) : waveOutClose(handle));
    }
    if (window) DeallocateHWnd(window);
    SetErrorSink(nullptr);
    DiscardMessages();
  }

  MMRESULT Open(const WAVEFORMATEXTENSIBLE& f) {
    const MMRESULT r = input ? waveInOpen(&handle, WAVE_MAPPER, &f.Format, window, 0, CALLBACK_WINDOW)
                             : waveOutOpen(&handle, WAVE_MAPPER, &f.Format, window, 0, CALLBACK_WINDOW);
    if (r != MMSYSERR_NOERROR) handle = 0;
    return r;
  }
  MMRESULT Prepare(std::uint32_t length) {
    WAVEHDR& h = headers.emplace_back();
    h.lpData = block;
    h.dwBufferLength = length;
    return input ? waveInPrepareHeader(handle, &h, sizeof h) : waveOutPrepareHeader(handle, &h, sizeof h);
  }

  const bool input = GetParam();
  std::vector<std::string> reports;
  std::vector<WAVEHDR> headers;
  char block[4096] = {};
  HWND window = 0;
  std::int32_t handle = 0;
};

TEST_P(SystemServiceFormatTest, WideFormatsOpenAndMoveWholeFramesOnly) {
  headers.reserve(4);  // the service keeps their addresses
  if (Open(orvanta::BuildPcmFormat(2, 48000, 24)) != MMSYSERR_NOERROR)
    GTEST_SKIP() << "the system opens no " << (input ? "input" : "output") << " device in 24-bit stereo here";
  // A frame is 6 bytes. An input block takes the whole frames that fit; an
  // output block of a part frame would shift every frame after it.
  EXPECT_EQ(Prepare(6), MMSYSERR_NOERROR);
  EXPECT_EQ(Prepare(4000), input ? MMSYSERR_NOERROR : MMSYSERR_INVALPARAM);  // 666 frames and 4 bytes
  EXPECT_EQ(Prepare(5), MMSYSERR_INVALPARAM);
  EXPECT_EQ(reports, std::vector<std::string>{});
}

TEST_P(SystemServiceFormatTest, AFormatNoServiceCarriesIsRefusedByName) {
  EXPECT_EQ(Open(orvanta::BuildPcmFormat(2, 48000, 64, orvanta::sfFloat)), WAVERR_BADFORMAT);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("64-bit float, 2 channels, 48000 Hz"), std::string::npos) << reports[0];
}

INSTANTIATE_TEST_SUITE_P(Directions, SystemServiceFormatTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Input" : "Output"; });

}  // namespace
