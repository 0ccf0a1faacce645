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

}  // namespace
}  // namespace playback_test
