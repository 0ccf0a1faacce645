/*
 * Checks how read positions, in bytes, become a period grid, and when that grid is not to be
 * trusted. Seen feeds a fresh ReadGrid its positions in order, as the first one anchors the edges.
 * The table covers which steps are accepted, the next test where edges fall, and the last how
 * MissedPeriods rounds lateness.
 */
#include "platform/audio_devices/read_grid.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::audio::pulse::MissedPeriods;
using platform::audio::pulse::ReadGrid;

ReadGrid Seen(std::uint64_t frame, const std::vector<std::uint64_t>& reads) {
  ReadGrid grid(frame);
  for (std::uint64_t r : reads) grid.Note(r);
  return grid;
}

struct GridCase {
  const char* name;
  std::uint64_t frame;
  std::vector<std::uint64_t> reads;
  std::uint64_t step;  // 0: not trusted
};

// 16-bit mono (2-byte frames) unless said otherwise.
const GridCase kCases[] = {
    {"32-frame periods", 2, {1000, 1064, 1256, 1640, 2280, 4200}, 64},
    {"a multiple of the period seen first, then the period", 2, {0, 4096, 8192, 8256, 12288, 16384}, 64},
    {"too few reads yet", 2, {1000, 1064, 1256, 1640, 2280}, 0},
    {"a resampled stream: steps of 940 and 941 frames", 2, {0, 1880, 3762, 5642, 7524, 9404}, 0},
    {"a step that is no power of two", 2, {0, 600, 1200, 1800, 2400, 3000}, 0},
    {"a step shorter than any period", 2, {0, 32, 64, 96, 128, 160}, 0},
    {"a part frame in the step", 4, {0, 130, 260, 390, 520, 650}, 0},
    {"stereo, 256-frame periods", 4, {512, 1536, 2560, 6656, 7680, 11776}, 1024},
};

TEST(ReadGrid, TrustsOnlyAPowerOfTwoPeriodSeenOften) {
  for (const GridCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // In the first row the distances 64, 192, 384, 640 and 1920 share the divisor 64, so Step is
    // 64; without the sixth read it stays 0.
    const ReadGrid grid = Seen(c.frame, c.reads);
    EXPECT_EQ(grid.Known(), c.step != 0);
    EXPECT_EQ(grid.Step(), c.step);
  }
}

TEST(ReadGrid, EdgesLieOnTheGridFromTheFirstRead) {
  const ReadGrid grid = Seen(2, {1000, 1064, 1256, 1640, 2280, 4200});
  // 1000 is no multiple of 64, so edges count from the first read, not from zero: 3048 is one,
  // 3050 is not.
  EXPECT_TRUE(grid.OnEdge(1000 + 64 * 32));
  EXPECT_FALSE(grid.OnEdge(1000 + 64 * 32 + 2));
  EXPECT_FALSE(grid.OnEdge(1000 - 64));  // before the grid: not trusted
  EXPECT_EQ(grid.NextEdge(1001), 1064u);
  EXPECT_EQ(grid.NextEdge(1064), 1064u);
  EXPECT_EQ(grid.NextEdge(999), 999u);

  ReadGrid unknown = Seen(2, {0, 1880, 3762, 5642, 7524, 9404});
  EXPECT_FALSE(unknown.OnEdge(0));
  // With no known step, NextEdge hands the position back unchanged.
  EXPECT_EQ(unknown.NextEdge(1001), 1001u);
  ReadGrid reset = grid;
  reset.Reset();
  EXPECT_FALSE(reset.Known());
}

TEST(ReadGrid, MissedPeriodsAreWholeAndIgnoreJitter) {
  struct {
    // Not plain rounding: 1500 of 2902 is over half a period yet counts as none, while 2300 counts
    // as one and 14000 as five, 14510.
    std::int64_t below, period, missed;
  } cases[] = {
      {0, 2902, 0},     {-5000, 2902, 0}, {700, 2902, 0},      {1500, 2902, 0},
      {2300, 2902, 2902}, {2902, 2902, 2902}, {3500, 2902, 2902}, {14000, 2902, 14510},
      {5000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.below);
    EXPECT_EQ(MissedPeriods(c.below, c.period), c.missed);
  }
}

}  // namespace
