// Loss and underruns on the system's waveform service, which tells of
// neither: the components' counters come from the clock. They must show a
// real loss (a handler busy longer than every buffer takes, an output left
// without a block) and stay at 0 while the program keeps up. Skipped where
// the system opens no device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/orvanta.h"
#include "platform/messages.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 11025;  // 8-bit mono: a byte a frame
constexpr int kBlock = 1024;  // 93 ms

// Pumps the GUI thread's messages for `seconds`.
void Pump(double seconds) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    platform::WaitMessage(20);
    platform::ProcessMessages();
  }
}

class SystemServiceLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    _putenv("ORVANTA_AUDIO=winmm");
    platform::DiscardMessages();
  }
  void TearDown() override {
    in.Close();
    out.Close();
    platform::ProcessMessages();
    platform::DiscardMessages();
  }
  bool OpenInput() {
    in.SetSamples(kRate);
    in.SetChannels(1);
    in.SetSampleBits(8);
    in.SetMaxBuffers(3);
    in.SetBufferSize(kBlock);
    return in.Open();
  }
  bool OpenOutput() {
    out.SetSamples(kRate);
    out.SetChannels(1);
    out.SetSampleBits(8);
    return out.Open();
  }

  orvanta::TOrvantaIn in{nullptr};
  orvanta::TOrvantaOut out{nullptr};
};

// An input whose handler keeps up loses nothing: a buffer noticed late now
// and then (the clock's jitter) is no loss.
TEST_F(SystemServiceLoss, AnInputThatKeepsUpLosesNothingAndOneHeldUpLosesWhatCameMeanwhile) {
  std::vector<std::int64_t> positions;
  std::int64_t delivered = 0;
  bool block = false;
  in.SetOnData([&](orvanta::TObject*, char*, std::int32_t size) {
    positions.push_back(in.StreamPosition());
    delivered += size;
    if (block) {
      block = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // four times every buffer's worth
    }
  });
  if (!OpenInput()) GTEST_SKIP() << "the system opens no input device here";
  Pump(2.5);
  ASSERT_GT(delivered, kRate) << "the input delivered almost nothing";
  EXPECT_EQ(in.DroppedBytes(), 0) << "a loss counted while every buffer came back in time";

  block = true;
  Pump(2.5);
  const std::int64_t lost = in.DroppedBytes();
  // Held up 1.2 s with 0.28 s of buffers: about 0.9 s lost, less whatever
  // the system holds on the way.
  EXPECT_GE(lost, kRate * 4 / 10) << "the held-up handler's loss was not counted";
  EXPECT_LE(lost, kRate * 12 / 10);
  // The loss sits in the stream between two buffers: positions count it.
  ASSERT_GE(positions.size(), 2u);
  EXPECT_EQ(positions.back() + kBlock, delivered + lost);
}

TEST_F(SystemServiceLoss, AnOutputLeftWithoutABlockRanDryOnceAndOneKeptFedNever) {
  std::vector<char> block(kBlock, static_cast<char>(0x80));
  bool feed = true;
  out.SetOnDone([&](orvanta::TObject*) {
    if (feed) out.Play(block.data(), kBlock);
  });
  if (!OpenOutput()) GTEST_SKIP() << "the system opens no output device here";
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(out.Play(block.data(), kBlock));
  Pump(2.5);
  EXPECT_EQ(out.Underruns(), 0) << "an underrun counted while blocks were always queued";

  feed = false;
  Pump(1.5);  // what was queued plays out, then nothing for a second at least
  ASSERT_EQ(out.QueuedCount(), 0);
  ASSERT_TRUE(out.Play(block.data(), kBlock));
  Pump(0.5);
  EXPECT_EQ(out.Underruns(), 1);
  // About 1.5 s less the 0.28 s queued; the system's own buffering shortens it.
  EXPECT_GE(out.SilenceBytes(), kRate * 7 / 10);
  EXPECT_LE(out.SilenceBytes(), kRate * 16 / 10);
}

}  // namespace
