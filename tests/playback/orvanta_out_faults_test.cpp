// Each service call that TOrvantaOut makes, refused once, through one run:
// open, play blocks A and B (10 ms each), let 10 ms pass, Close, let another
// 10 ms pass, Close again. What is queued, played, released and fired
// afterwards shows how the component took the refusal.
#include "playback_fixture.h"
#include "platform/diagnostics.h"

namespace playback_test {
namespace {

using orvanta::TOrvantaOut;
using platform::AudioCall;
using platform::MMRESULT;

struct FaultCase {
  const char* name;
  AudioCall call;
  MMRESULT result;
  int skip;
  // Expected:
  bool opened;
  bool playedA, playedB;  // what Play answered
  int queuedAfterPlay;
  int queuedAfterRun;     // after the first 10 ms
  bool openAfterClose;    // after the first Close
  int queuedAfterClose;
  const char* output;     // "A", "B", "AB"
  int dones, closes, resets;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

using platform::MMSYSERR_ERROR;
using platform::WAVERR_STILLPLAYING;

const FaultCase kCases[] = {
    // name                call                     result               skip open  A      B     qP qR  openC  qC out   d  c  r
    {"none",               AudioCall::OutOpen,      0,                   0, true,  true,  true,  2, 1, false, 0, "A",  2, 1, 1},
    {"open_refused",       AudioCall::OutOpen,      MMSYSERR_ERROR,      0, false, false, false, 0, 0, false, 0, "",   0, 0, 0},
    // A copy the device never took is released at once and Play says so;
    // a refused prepare is refused by the write in turn.
    {"prepare_refused",    AudioCall::OutPrepare,   MMSYSERR_ERROR,      0, true,  false, true,  1, 0, false, 0, "B",  1, 1, 0},
    {"write_refused",      AudioCall::OutWrite,     MMSYSERR_ERROR,      0, true,  false, true,  1, 0, false, 0, "B",  1, 1, 0},
    // A copy whose unprepare was refused, whatever the refusal says, stays
    // queued: the device may still hold it. Close frees it.
    {"unprepare_refused",  AudioCall::OutUnprepare, MMSYSERR_ERROR,      0, true,  true,  true,  2, 2, false, 0, "A",  2, 1, 1},
    {"unprepare_playing",  AudioCall::OutUnprepare, WAVERR_STILLPLAYING, 0, true,  true,  true,  2, 2, false, 0, "A",  2, 1, 1},
    // The device keeps B: it is not freed, the close is refused, B plays and
    // its done notification releases it; the second Close closes.
    {"reset_refused",      AudioCall::OutReset,     MMSYSERR_ERROR,      0, true,  true,  true,  2, 1, true,  1, "AB", 2, 1, 1},
    {"close_refused",      AudioCall::OutClose,     MMSYSERR_ERROR,      0, true,  true,  true,  2, 1, true,  0, "A",  2, 1, 1},
    {"header_alloc_fails", AudioCall::Allocate,     MMSYSERR_ERROR,      0, true,  false, true,  1, 0, false, 0, "B",  1, 1, 0},
    {"block_alloc_fails",  AudioCall::Allocate,     MMSYSERR_ERROR,      1, true,  false, true,  1, 0, false, 0, "B",  1, 1, 0},
};

class PlaybackFaultTest : public PlaybackTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PlaybackFaultTest, RefusedCallIsContained) {
  const FaultCase& c = GetParam();
  const std::string a = Bytes(80, 1), b = Bytes(80, 2);
  Events ev;
  TOrvantaOut out(nullptr);
  Watch(out, ev);
  platform::InjectFault(c.call, c.result, c.skip, 1);

  EXPECT_EQ(out.Open(), c.opened);
  EXPECT_EQ(out.Play(a.data(), 80), c.playedA);
  EXPECT_EQ(out.Play(b.data(), 80), c.playedB);
  EXPECT_EQ(out.QueuedCount(), c.queuedAfterPlay);
  Run(10);
  EXPECT_EQ(out.QueuedCount(), c.queuedAfterRun);
  EXPECT_EQ(out.IsPlaying(), c.queuedAfterRun > 0);

  out.Close();
  EXPECT_EQ(out.IsOpen(), c.openAfterClose);
  EXPECT_EQ(out.QueuedCount(), c.queuedAfterClose);
  Run(10);  // a copy the device kept plays now: freed memory would show here
  out.Close();
  platform::ProcessMessages();

  EXPECT_FALSE(out.IsOpen());
  EXPECT_EQ(out.QueuedCount(), 0);
  EXPECT_EQ(BlocksHeld(), 0);
  EXPECT_TRUE(SameBytes(Output(), (std::string(c.output).find('A') != std::string::npos ? a : "") +
                          (std::string(c.output).find('B') != std::string::npos ? b : "")));
  EXPECT_EQ(ev.opens, c.opened ? 1 : 0);
  EXPECT_EQ(ev.dones, c.dones);
  EXPECT_EQ(ev.closes, c.closes);
  EXPECT_EQ(platform::CallCount(AudioCall::OutReset), c.resets);
}

INSTANTIATE_TEST_SUITE_P(EachServiceCall, PlaybackFaultTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that refuses every write, or has died, must not make Play pile up
// copies: a thousand refused calls leave nothing queued and nothing
// allocated, and a device that accepts again plays as before.
enum class Refusal { Write, Prepare, DeadDevice };

class RefusedPlays : public PlaybackTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedPlays, KeepNothing) {
  const std::string block = Bytes(80, 1);
  Events ev;
  TOrvantaOut out(nullptr);
  Watch(out, ev);
  out.SetRecoveryTime(0);  // a dead device stays dead
  ASSERT_TRUE(out.Open());
  platform::ProcessMessages();
  switch (GetParam()) {
    case Refusal::Write: platform::InjectFault(AudioCall::OutWrite, MMSYSERR_ERROR, 0, -1); break;
    case Refusal::Prepare: platform::InjectFault(AudioCall::OutPrepare, MMSYSERR_ERROR, 0, -1); break;
    case Refusal::DeadDevice:
      platform::SetErrorSink([](const std::string&) {});
      platform::audio::virtual_clock::FailOpenStreams("server went away");
      platform::SetErrorSink(nullptr);
      break;
  }

  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(out.Play(block.data(), 80)) << i;
  EXPECT_EQ(platform::CallCount(AudioCall::OutWrite), 1000);  // written even when the prepare was refused
  EXPECT_EQ(out.QueuedCount(), 0);
  EXPECT_FALSE(out.IsPlaying());
  EXPECT_EQ(BlocksHeld(), 0);
  Run(100);
  EXPECT_EQ(ev.dones, 0);
  EXPECT_TRUE(Output().empty());

  if (GetParam() != Refusal::DeadDevice) {
    platform::ClearFaults();
    EXPECT_TRUE(out.Play(block.data(), 80));
    Run(10);
    EXPECT_EQ(ev.dones, 1);
    EXPECT_TRUE(SameBytes(Output(), block));
  }
  out.Close();
  EXPECT_FALSE(out.IsOpen());
  EXPECT_EQ(BlocksHeld(), 0);
}

// A refused copy whose unprepare is refused too may still be held by the
// service: Play answers false, the copy waits in the queue, Close frees it.
TEST_F(PlaybackTest, ARefusedCopyTheServiceWillNotLetGoOfWaitsForClose) {
  TOrvantaOut out(nullptr);
  ASSERT_TRUE(out.Open());
  platform::InjectFault(AudioCall::OutWrite);
  platform::InjectFault(AudioCall::OutUnprepare);
  EXPECT_FALSE(out.Play(Bytes(80, 1).data(), 80));
  EXPECT_EQ(out.QueuedCount(), 1);
  EXPECT_TRUE(out.IsPlaying());
  out.Close();
  EXPECT_FALSE(out.IsOpen());
  EXPECT_EQ(out.QueuedCount(), 0);
  EXPECT_EQ(BlocksHeld(), 0);
}

INSTANTIATE_TEST_SUITE_P(ThousandTimes, RefusedPlays,
                         ::testing::Values(Refusal::Write, Refusal::Prepare, Refusal::DeadDevice),
                         [](const auto& info) {
                           switch (info.param) {
                             case Refusal::Write: return std::string("write_refused");
                             case Refusal::Prepare: return std::string("prepare_refused");
                             case Refusal::DeadDevice: return std::string("device_dead");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace playback_test
