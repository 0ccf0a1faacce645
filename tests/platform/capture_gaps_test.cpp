// Cycles a capture stream missed, told from the graph's clock beside what
// arrived.
#include "platform/audio_devices/capture_gaps.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::audio::CaptureGaps;

constexpr std::int64_t kMs = 1'000'000;

// One cycle as the stream sees it: the clock's position and time, and the
// frames that arrived (the last `current` of them this cycle's own).
struct Cycle {
  std::uint64_t ticks;
  std::int64_t nowNs;
  std::uint64_t frames, current;
  std::uint64_t lost;  // what must be counted before them
};

struct Case {
  const char* name;
  std::uint32_t rate, tickRate;
  std::vector<Cycle> cycles;
};

TEST(CaptureGaps, CountsWhatTheClockPassedAndNeverArrivedOnce) {
  const Case cases[] = {
      {"steady, with a change of period",
       48000, 48000, {{1000, 0, 480, 480, 0}, {1480, 10 * kMs, 480, 480, 0}, {1960, 20 * kMs, 64, 64, 0},
                      {2024, 21 * kMs, 64, 64, 0}}},
      {"one cycle missed, then steady",
       48000, 48000, {{0, 0, 480, 480, 0}, {960, 20 * kMs, 480, 480, 480}, {1440, 30 * kMs, 480, 480, 0}}},
      {"late, but the missed cycle waited in the stream",
       48000, 48000, {{0, 0, 480, 480, 0}, {960, 20 * kMs, 960, 480, 0}, {1440, 30 * kMs, 480, 480, 0}}},
      {"a few frames short of a cycle",
       48000, 48000, {{0, 0, 64, 64, 0}, {64, 1 * kMs, 60, 60, 0}, {128, 2 * kMs, 64, 64, 4}}},
      {"through a resampler, unevenly, then 10 cycles missed",
       44100, 48000, {{0, 0, 441, 441, 0}, {480, 10 * kMs, 400, 400, 0}, {960, 20 * kMs, 482, 482, 0},
                      {1440, 30 * kMs, 441, 441, 0}, {6720, 130 * kMs, 441, 441, 4410}}},
      {"a clock that jumps ahead of the wall clock starts the count again",
       48000, 48000, {{0, 0, 480, 480, 0}, {9'000'000, 10 * kMs, 480, 480, 0}, {9'000'480, 20 * kMs, 480, 480, 0},
                      {9'001'440, 40 * kMs, 480, 480, 480}}},
      {"a clock that goes back starts the count again",
       48000, 48000, {{5000, 0, 480, 480, 0}, {100, 10 * kMs, 480, 480, 0}, {580, 20 * kMs, 480, 480, 0}}},
  };
  for (const Case& c : cases) {
    CaptureGaps gaps(c.rate);
    // The first 0.1 s after a start counts nothing (a resampler fills up),
    // and ends just before the case's first cycle.
    const Cycle& first = c.cycles[0];
    EXPECT_EQ(gaps.Cycle(first.ticks - c.tickRate / 10, c.tickRate, first.nowNs - 100 * kMs, c.rate / 10, c.rate / 10), 0u);
    for (std::size_t i = 0; i < c.cycles.size(); ++i) {
      const Cycle& y = c.cycles[i];
      EXPECT_EQ(gaps.Cycle(y.ticks, c.tickRate, y.nowNs, y.frames, y.current), y.lost)
          << c.name << ", cycle " << i;
    }
  }
}

TEST(CaptureGaps, CountsNothingWhileAResamplerFillsUpAfterAStart) {
  CaptureGaps gaps(11025);
  // Through a resampler (44100 to 11025: 110 of ours a cycle) that holds
  // back 200 frames at first, more than the slack: not lost.
  std::uint64_t ticks = 0;
  std::int64_t now = 0;
  const auto cycle = [&](std::uint64_t frames) {
    const std::uint64_t lost = gaps.Cycle(ticks, 44100, now, frames, frames);
    ticks += 440;
    now += 10 * kMs;
    return lost;
  };
  EXPECT_EQ(cycle(10), 0u);
  EXPECT_EQ(cycle(10), 0u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(cycle(110), 0u) << "cycle " << i;
  // Then two missed cycles are lost.
  ticks += 880;
  now += 20 * kMs;
  EXPECT_EQ(cycle(110), 220u);
}

TEST(CaptureGaps, AStreamThatStartsAgainCountsNothingForTheTimeItWasStopped) {
  CaptureGaps gaps(48000);
  EXPECT_EQ(gaps.Cycle(0, 48000, 0, 4800, 4800), 0u);
  EXPECT_EQ(gaps.Cycle(4800, 48000, 100 * kMs, 480, 480), 0u);
  gaps.Restart();
  EXPECT_EQ(gaps.Cycle(48000, 48000, 1000 * kMs, 4800, 4800), 0u);
  EXPECT_EQ(gaps.Cycle(53280, 48000, 1110 * kMs, 480, 480), 480u);
}

}  // namespace
