// Capture buffers are freed only once the service has let go of them: a
// refused unprepare, reset, stop or close, whatever its code, keeps them;
// destroying the component abandons a device that still refuses. Under the
// address sanitizer a block freed too early shows when the clock runs on.
#include <gtest/gtest.h>

#include <algorithm>

#include "capture_fixture.h"

using namespace orvanta;
using platform::AudioCall;
using platform::MMRESULT;

namespace {

std::string Named(std::string n) {
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

class CaptureReleaseTest : public CaptureTest {
 protected:
  // Three buffers of 16 bytes that have gone round once or twice; the clock
  // moves 40 bytes a step, so no byte finds every buffer away.
  void OpenRunning() {
    in->SetBufferSize(16);
    in->SetMaxBuffers(3);
    input = UseInputPattern(8192);
    ASSERT_TRUE(in->Open());
    platform::ProcessMessages();
    Run(10);
    ASSERT_EQ(received.size(), 80u);
  }
  // What OnData delivered is the input from its start, nothing lost or repeated.
  ::testing::AssertionResult DeliveredInOrder() const {
    if (received.size() <= input.size() && std::equal(received.begin(), received.end(), input.begin()))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << received.size() << " bytes delivered are not the input's start";
  }
  std::vector<char> input;
};

struct RefusedRelease {
  const char* name;
  bool stopRefused;  // the device keeps recording into the buffers it holds
  MMRESULT unprepare;
};

const RefusedRelease kRefusedReleases[] = {
    {"error", false, platform::MMSYSERR_ERROR},
    {"invalid handle", false, platform::MMSYSERR_INVALHANDLE},
    {"unprepared", false, platform::WAVERR_UNPREPARED},
    {"error while recording", true, platform::MMSYSERR_ERROR},
    {"invalid handle while recording", true, platform::MMSYSERR_INVALHANDLE},
};

class CaptureRefusedReleaseTest : public CaptureReleaseTest,
                                  public ::testing::WithParamInterface<RefusedRelease> {};

TEST_P(CaptureRefusedReleaseTest, BuffersTheDeviceMayHoldStayAllocatedUntilItLetsGo) {
  const RefusedRelease& c = GetParam();
  OpenRunning();
  if (c.stopRefused) platform::InjectFault(AudioCall::InStop);
  platform::InjectFault(AudioCall::InReset);
  platform::InjectFault(AudioCall::InUnprepare, c.unprepare, 0, -1);
  in->Close();
  EXPECT_TRUE(in->IsOpen());
  EXPECT_EQ(in->BufferCount(), 3);

  Run(20);  // a device still recording fills the buffers it holds
  platform::ClearFaults();
  in->Close();
  EXPECT_FALSE(in->IsOpen());
  EXPECT_EQ(in->BufferCount(), 0);
  const std::size_t delivered = received.size();
  Run(20);
  EXPECT_EQ(received.size(), delivered) << "OnData after the close";
  EXPECT_TRUE(DeliveredInOrder());
  EXPECT_EQ(Count("close"), 1);
}

INSTANTIATE_TEST_SUITE_P(EachRefusal, CaptureRefusedReleaseTest, ::testing::ValuesIn(kRefusedReleases),
                         [](const auto& i) { return Named(i.param.name); });

struct Refusal {
  AudioCall call;
  MMRESULT result;
};
struct RefusedDestruction {
  const char* name;
  std::vector<Refusal> refusals;  // each refused for good
};

const RefusedDestruction kRefusedDestructions[] = {
    {"reset", {{AudioCall::InReset, platform::MMSYSERR_ERROR}}},
    {"reset and unprepare",
     {{AudioCall::InReset, platform::MMSYSERR_ERROR}, {AudioCall::InUnprepare, platform::MMSYSERR_INVALHANDLE}}},
    {"stop and reset", {{AudioCall::InStop, platform::MMSYSERR_ERROR}, {AudioCall::InReset, platform::MMSYSERR_ERROR}}},
    {"close", {{AudioCall::InClose, platform::MMSYSERR_ERROR}}},
    {"everything",
     {{AudioCall::InStop, platform::MMSYSERR_ERROR},
      {AudioCall::InReset, platform::MMSYSERR_ERROR},
      {AudioCall::InUnprepare, platform::MMSYSERR_ERROR},
      {AudioCall::InClose, platform::MMSYSERR_ERROR}}},
};

class CaptureRefusedDestructionTest : public CaptureReleaseTest,
                                      public ::testing::WithParamInterface<RefusedDestruction> {};

TEST_P(CaptureRefusedDestructionTest, LeavesNoDeviceHoldingItsBuffersAndNothingAllocated) {
  OpenRunning();
  for (const Refusal& r : GetParam().refusals) platform::InjectFault(r.call, r.result, 0, -1);
  const std::int32_t handle = in->DeviceID();
  const std::size_t eventsBefore = events.size();
  delete in;
  in = nullptr;
  EXPECT_EQ(platform::LiveBlockCount(), blocksAtStart());

  platform::ClearFaults();
  EXPECT_EQ(platform::waveInClose(handle), platform::MMSYSERR_INVALHANDLE) << "the device is still open";
  Run(50);  // a device still holding the freed buffers would write into them
  platform::audio::virtual_clock::FailOpenStreams("gone");
  platform::ProcessMessages();
  EXPECT_EQ(events.size(), eventsBefore) << "an event after destruction";
  EXPECT_TRUE(DeliveredInOrder());
}

INSTANTIATE_TEST_SUITE_P(EachRefusal, CaptureRefusedDestructionTest, ::testing::ValuesIn(kRefusedDestructions),
                         [](const auto& i) { return Named(i.param.name); });

// Takes every message the devices have posted, hands each to its window and
// keeps the capture data notifications.
std::vector<platform::MSG> DispatchKeepingData() {
  std::vector<platform::MSG> data;
  platform::MSG m;
  while (platform::PeekMessage(m, true)) {
    platform::DispatchMessage(m);
    if (m.message == platform::MM_WIM_DATA) data.push_back(m);
  }
  return data;
}

TEST_F(CaptureReleaseTest, AReplayedDataNotificationNeverDeliversTheSameBytesTwice) {
  in->SetBufferSize(100);
  in->SetMaxBuffers(2);
  input = UseInputPattern(4096);
  platform::InjectFault(AudioCall::InAddBuffer, platform::MMSYSERR_ERROR, 2, 1);  // the first re-add
  ASSERT_TRUE(in->Open());
  platform::ProcessMessages();
  platform::audio::virtual_clock::Advance(std::chrono::milliseconds(30));  // both buffers fill
  const std::vector<platform::MSG> genuine = DispatchKeepingData();
  ASSERT_EQ(genuine.size(), 2u);
  EXPECT_EQ(Count("data 100"), 2);

  // The first buffer is out of circulation, the second queued again: a
  // replay of either is stale.
  for (int round = 0; round < 2; ++round)
    for (const platform::MSG& m : genuine) platform::DispatchMessage(m);
  EXPECT_EQ(Count("data 100"), 2);
  EXPECT_TRUE(DeliveredInOrder());
  EXPECT_EQ(in->BufferCount(), 2);  // still counted, released by Close
}

TEST_F(CaptureReleaseTest, ANotificationThatOvertakesAnEarlierOneDoesNotReorderTheBytes) {
  in->SetBufferSize(100);
  in->SetMaxBuffers(3);
  input = UseInputPattern(4096);
  ASSERT_TRUE(in->Open());
  platform::ProcessMessages();
  platform::audio::virtual_clock::Advance(std::chrono::milliseconds(30));  // two buffers fill
  std::vector<platform::MSG> posted;
  platform::MSG m;
  while (platform::PeekMessage(m, true)) posted.push_back(m);
  ASSERT_EQ(posted.size(), 2u);
  platform::DispatchMessage(posted[1]);  // the second buffer's notification first
  platform::DispatchMessage(posted[0]);
  EXPECT_EQ(Count("data 100"), 2);
  EXPECT_TRUE(DeliveredInOrder());
  Run(50);  // both went back to the device and circulate on, in order
  EXPECT_EQ(Count("data 100"), 6);
  EXPECT_TRUE(DeliveredInOrder());
}

}  // namespace
