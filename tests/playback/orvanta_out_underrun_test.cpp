// TOrvantaOut on the virtual device (8000 one-byte frames a second): the
// device running dry between two blocks is counted, with the silence it made.
#include "playback_fixture.h"

namespace playback_test {
namespace {

class Underruns : public PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    ASSERT_TRUE(out.Open());
    platform::ProcessMessages();
  }
  void TearDown() override {
    out.Close();
    PlaybackTest::TearDown();
  }
  void Play(std::size_t bytes, int seed) {
    const std::string block = Bytes(bytes, seed);
    ASSERT_TRUE(out.Play(block.data(), static_cast<std::int32_t>(block.size())));
    platform::ProcessMessages();
  }

  orvanta::TOrvantaOut out{nullptr};
};

TEST_F(Underruns, AGapBetweenTwoBlocksCountsWithItsSilence) {
  Play(800, 1);  // the first block after the open: no gap before it
  Run(150);      // 100 ms of it, then 50 ms of nothing
  EXPECT_EQ(out.Underruns(), 0);
  Play(800, 2);
  EXPECT_EQ(out.Underruns(), 1);
  EXPECT_EQ(out.SilenceBytes(), 400);
  Run(100);
  Run(25);
  Play(80, 3);
  EXPECT_EQ(out.Underruns(), 2);
  EXPECT_EQ(out.SilenceBytes(), 600);
  Run(10);
  EXPECT_TRUE(SameBytes(Output(), Bytes(800, 1) + Bytes(800, 2) + Bytes(80, 3)));  // silence is not audio
}

TEST_F(Underruns, BlocksQueuedInTimeOrAfterAResetOrReopenCountNothing) {
  Play(800, 1);
  Run(60);
  Play(800, 2);  // while the first still plays
  Run(200);
  EXPECT_EQ(out.Underruns(), 0);
  platform::waveOutReset(out.DeviceID());  // a reset starts the stream afresh
  Run(100);
  Play(80, 3);
  EXPECT_EQ(out.Underruns(), 0);
  Run(50);
  Play(80, 4);
  EXPECT_EQ(out.Underruns(), 1);
  out.Close();
  ASSERT_TRUE(out.Open());
  EXPECT_EQ(out.Underruns(), 0);
  EXPECT_EQ(out.SilenceBytes(), 0);
  platform::ProcessMessages();
  Play(80, 5);
  EXPECT_EQ(out.Underruns(), 0);
}

// The notification carries the device's running total, so one handled
// again, an older one, or one with a figure from the past adds nothing, and
// the underruns after them still count exactly.
TEST_F(Underruns, ANotificationSeenBeforeCountsNothing) {
  std::vector<platform::MSG> seen;
  auto play = [&](std::size_t bytes, int seed) {
    const std::string block = Bytes(bytes, seed);
    ASSERT_TRUE(out.Play(block.data(), static_cast<std::int32_t>(block.size())));
    platform::MSG m;
    while (platform::PeekMessage(m, true)) {
      if (m.message == platform::MM_WOM_UNDERRUN) seen.push_back(m);
      platform::DispatchMessage(m);
    }
  };
  play(800, 1);
  Run(150);
  play(800, 2);  // 400 bytes of silence before it
  Run(125);
  play(80, 3);   // 200 more
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(out.Underruns(), 2);
  ASSERT_EQ(out.SilenceBytes(), 600);

  const platform::LPARAM stale[] = {seen[0].lParam, seen[1].lParam, 0, -1, 400, 200};
  for (platform::LPARAM figure : stale) {
    platform::MSG m = seen[1];
    m.lParam = figure;
    platform::DispatchMessage(m);
    EXPECT_EQ(out.Underruns(), 2) << figure;
    EXPECT_EQ(out.SilenceBytes(), 600) << figure;
  }

  Run(60);
  play(80, 4);  // 400 more
  EXPECT_EQ(out.Underruns(), 3);
  EXPECT_EQ(out.SilenceBytes(), 1000);
}

}  // namespace
}  // namespace playback_test
