// The trace's column rule against the answers of the x87 FPU's 80-bit
// extended format (computed once with long double on x86-64 Linux).
#include <gtest/gtest.h>

#include <cstdint>

#include "trace_column.h"

namespace {

struct Pick {
  int width;
  std::int32_t size;
  int column;
  std::int32_t byte;
};

TEST(TraceColumn, PicksTheByteTheExtendedFormatGives) {
  const Pick cases[] = {
      {340, 2048, 0, 0}, {340, 2048, 85, 512}, {340, 2048, 339, 2041},
      // Where the exact quotient rounds the other way (whole quotient 7875, 53, 31500).
      {7, 11025, 5, 7874}, {100, 100, 53, 52}, {7, 44100, 5, 31499},
      // Where double precision gives another byte (57, 8084).
      {50, 100, 29, 58}, {15, 11025, 11, 8085},
      // Wide boxes and sizes near the top of the range.
      {1920, 48000, 1919, 47975}, {3, 2147483640, 2, 1431655760},
      {2147483647, 2147483647, 2147483646, 2147483646}, {2147483646, 2147483647, 1073741823, 1073741823},
      {1000000007, 123456789, 999999999, 123456788},
  };
  for (const Pick& c : cases)
    EXPECT_EQ(TraceColumnByte(c.column, c.width, c.size), c.byte) << "W " << c.width << " size " << c.size << " i " << c.column;
}

// FNV-1a over the little-endian bytes of every pick, for W = 1..2048 and
// each column of each W, in that order.
std::uint64_t HashOfAllPicks(std::int32_t size) {
  std::uint64_t h = 14695981039346656037u;
  for (int W = 1; W <= 2048; ++W)
    for (int i = 0; i < W; ++i) {
      const auto pos = static_cast<std::uint32_t>(TraceColumnByte(i, W, size));
      for (int b = 0; b < 4; ++b) {
        h ^= (pos >> (8 * b)) & 0xffu;
        h *= 1099511628211u;
      }
    }
  return h;
}

TEST(TraceColumn, MatchesTheExtendedFormatForEveryWidthUpTo2048) {
  const struct {
    std::int32_t size;
    std::uint64_t hash;
  } sizes[] = {
      {100, 0xa6c64c97a7975505u},   {2048, 0xfc4090cfff098fd5u},       {11025, 0x9c01201af6cc5687u},
      {44100, 0xeac3858e4cf3bf2au}, {2147483640, 0xf14af72c319c0d96u},
  };
  for (const auto& s : sizes) EXPECT_EQ(HashOfAllPicks(s.size), s.hash) << "size " << s.size;
}

TEST(TraceColumn, StaysInsideTheBuffer) {
  for (int W : {1, 2, 7, 340, 2048})
    for (std::int32_t size : {1, 2, 2048, 11025})
      for (int i = 0; i < W; ++i) {
        const std::int32_t pos = TraceColumnByte(i, W, size);
        ASSERT_TRUE(pos >= 0 && pos < size) << "W " << W << " size " << size << " i " << i;
      }
  // Outside the box, or nothing to pick from.
  EXPECT_EQ(TraceColumnByte(-1, 7, 100), 0);
  EXPECT_EQ(TraceColumnByte(7, 7, 100), 0);
  EXPECT_EQ(TraceColumnByte(3, 7, 0), 0);
  EXPECT_EQ(TraceColumnByte(3, 7, -5), 0);
}

}  // namespace
