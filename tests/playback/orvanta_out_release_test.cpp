// Playback copies are freed only once the service has let go of them: a
// refused unprepare, reset or close, whatever its code, keeps them;
// destroying the component abandons a device that still refuses. Under the
// address sanitizer a copy freed too early shows when the clock runs on.
#include <vector>

#include "playback_fixture.h"

namespace playback_test {
namespace {

using orvanta::TOrvantaOut;
using platform::AudioCall;
using platform::MMRESULT;

struct RefusedUnprepare {
  const char* name;
  MMRESULT result;
};

class PlaybackRefusedUnprepareTest : public PlaybackTest,
                                     public ::testing::WithParamInterface<RefusedUnprepare> {};

TEST_P(PlaybackRefusedUnprepareTest, ACopyTheDeviceMayHoldIsKeptUntilItLetsGo) {
  const std::string a = Bytes(800, 1);
  Events ev;
  TOrvantaOut out(nullptr);
  Watch(out, ev);
  ASSERT_TRUE(out.Open());
  ASSERT_TRUE(out.Play(a.data(), 800));
  platform::InjectFault(AudioCall::OutReset);
  platform::InjectFault(AudioCall::OutUnprepare, GetParam().result, 0, -1);
  out.Close();
  EXPECT_TRUE(out.IsOpen());
  EXPECT_EQ(out.QueuedCount(), 1);

  Run(150);  // the device plays the copy it still holds, and gives it back
  EXPECT_EQ(out.QueuedCount(), 1) << "released although its unprepare was refused";
  platform::ClearFaults();
  out.Close();
  platform::ProcessMessages();
  EXPECT_FALSE(out.IsOpen());
  EXPECT_EQ(out.QueuedCount(), 0);
  EXPECT_EQ(BlocksHeld(), 0);
  EXPECT_TRUE(SameBytes(Output(), a));
  EXPECT_EQ(ev.dones, 1);
  EXPECT_EQ(ev.closes, 1);
}

const RefusedUnprepare kRefusedUnprepares[] = {
    {"error", platform::MMSYSERR_ERROR},
    {"invalid_handle", platform::MMSYSERR_INVALHANDLE},
    {"unprepared", platform::WAVERR_UNPREPARED},
    {"no_memory", platform::MMSYSERR_NOMEM},
};
INSTANTIATE_TEST_SUITE_P(EachCode, PlaybackRefusedUnprepareTest, ::testing::ValuesIn(kRefusedUnprepares),
                         [](const auto& i) { return std::string(i.param.name); });

struct Refusal {
  AudioCall call;
  MMRESULT result;
};
struct RefusedDestruction {
  const char* name;
  std::vector<Refusal> refusals;  // each refused for good
};

class PlaybackRefusedDestructionTest : public PlaybackTest,
                                       public ::testing::WithParamInterface<RefusedDestruction> {};

TEST_P(PlaybackRefusedDestructionTest, LeavesNoDeviceHoldingItsCopiesAndNothingAllocated) {
  const std::string a = Bytes(400, 1), b = Bytes(400, 2);
  Events ev;
  std::int32_t handle = 0;
  {
    TOrvantaOut out(nullptr);
    Watch(out, ev);
    ASSERT_TRUE(out.Open());
    platform::ProcessMessages();
    ASSERT_TRUE(out.Play(a.data(), 400));
    ASSERT_TRUE(out.Play(b.data(), 400));
    Run(20);  // a part of the first copy is played
    for (const Refusal& r : GetParam().refusals) platform::InjectFault(r.call, r.result, 0, -1);
    handle = out.DeviceID();
  }
  EXPECT_EQ(BlocksHeld(), 0);
  const Events before = ev;

  platform::ClearFaults();
  EXPECT_EQ(platform::waveOutClose(handle), platform::MMSYSERR_INVALHANDLE) << "the device is still open";
  Run(200);  // a device still holding the freed copies would read them
  platform::audio::virtual_clock::FailOpenStreams("gone");
  platform::ProcessMessages();
  EXPECT_EQ(ev.dones, before.dones);
  EXPECT_EQ(ev.closes, before.closes);
  const std::string played = Output();
  EXPECT_LE(played.size(), 160u);
  EXPECT_TRUE(SameBytes(played, a.substr(0, played.size())));
}

const RefusedDestruction kRefusedDestructions[] = {
    {"reset", {{AudioCall::OutReset, platform::MMSYSERR_ERROR}}},
    {"reset_and_unprepare",
     {{AudioCall::OutReset, platform::MMSYSERR_ERROR}, {AudioCall::OutUnprepare, platform::MMSYSERR_INVALHANDLE}}},
    {"unprepare", {{AudioCall::OutUnprepare, platform::MMSYSERR_ERROR}}},
    {"close", {{AudioCall::OutClose, platform::MMSYSERR_ERROR}}},
};
INSTANTIATE_TEST_SUITE_P(EachRefusal, PlaybackRefusedDestructionTest, ::testing::ValuesIn(kRefusedDestructions),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace playback_test
