/*
 * Drives a byte ring through scripted keeps and fetches and checks what survives. A case numbers
 * its bytes from 0 across its steps, so the remaining contents show order and loss at once. They
 * are read back one contiguous run at a time.
 */
#include "platform/device_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using platform::DeviceRing;

// One step: keep the next `keep` numbered bytes, or fetch `fetch` of the
// oldest; what the step overwrote.
struct Step {
  std::size_t keep = 0;
  std::size_t fetch = 0;
  // Counts bytes lost from the new block as well as older ones: with 3 held in a ring of 8,
  // keeping 10 loses 3 + 10 - 8 = 5, the bytes 0 to 4.
  std::uint64_t dropped = 0;
};

struct RingCase {
  const char* name;
  std::size_t capacity;
  std::vector<Step> steps;
  std::vector<std::uint8_t> left;  // the numbers still held, oldest first
};

const RingCase kCases[] = {
    {"fills without loss", 8, {{3, 0, 0}, {5, 0, 0}}, {0, 1, 2, 3, 4, 5, 6, 7}},
    {"a full ring drops its oldest", 8, {{6, 0, 0}, {4, 0, 2}}, {2, 3, 4, 5, 6, 7, 8, 9}},
    {"more than it holds at once keeps the newest", 8, {{3, 0, 0}, {10, 0, 5}}, {5, 6, 7, 8, 9, 10, 11, 12}},
    {"fetched bytes make room; the rest wraps round", 8, {{6, 0, 0}, {0, 5, 0}, {6, 0, 0}}, {5, 6, 7, 8, 9, 10, 11}},
    {"wrapped and full, then overwritten", 8, {{6, 0, 0}, {0, 4, 0}, {9, 0, 3}}, {7, 8, 9, 10, 11, 12, 13, 14}},
    {"emptied by a fetch, then filled again", 4, {{4, 0, 0}, {0, 4, 0}, {2, 0, 0}}, {4, 5}},
};

std::vector<std::uint8_t> Drain(DeviceRing ring) {
  std::vector<std::uint8_t> out;
  while (!ring.Empty()) {
    out.insert(out.end(), ring.Front(), ring.Front() + ring.FrontBytes());
    // Consuming moves the front, so the run has to be copied out first.
    ring.Consume(ring.FrontBytes());
  }
  return out;
}

TEST(DeviceRing, KeepsTheNewestBytesInOrderAndCountsWhatItOverwrote) {
  for (const RingCase& c : kCases) {
    SCOPED_TRACE(c.name);
    DeviceRing ring;
    ring.Allocate(c.capacity);
    std::uint8_t next = 0;
    for (const Step& s : c.steps) {
      if (s.keep) {
        std::vector<std::uint8_t> bytes(s.keep);
        for (auto& b : bytes) b = next++;
        EXPECT_EQ(ring.Keep(bytes.data(), bytes.size()), s.dropped);
      } else {
        std::size_t left = s.fetch;
        while (left > 0) {
          // A fetch may span the wrap, so it goes run by run. A step must not fetch more than is
          // held, since the loop ends when left reaches 0.
          const std::size_t run = std::min(left, ring.FrontBytes());
          ring.Consume(run);
          left -= run;
        }
      }
      EXPECT_LE(ring.Used(), ring.Capacity());
    }
    EXPECT_EQ(Drain(ring), c.left);
  }
}

TEST(DeviceRing, AClearedRingHoldsNothingAndStartsAfresh) {
  DeviceRing ring;
  ring.Allocate(4);
  const std::uint8_t bytes[] = {1, 2, 3};
  ring.Keep(bytes, 3);
  // Moves the front off the start, so that a Clear that kept the position would show up as a split
  // below.
  ring.Consume(2);
  ring.Clear();
  EXPECT_TRUE(ring.Empty());
  EXPECT_EQ(ring.Keep(bytes, 3), 0u);
  EXPECT_EQ(ring.FrontBytes(), 3u);  // from the start again: no split
  EXPECT_EQ(Drain(ring), (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
