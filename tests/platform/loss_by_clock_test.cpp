#include "platform/loss_by_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

using platform::InputLossByClock;
using platform::OutputGapsByClock;
using Usec = std::uint64_t;

// 11025 Hz, 8-bit mono, buffers of 2048 bytes (185 759 us), three queued.
constexpr std::uint32_t kRate = 11025;
constexpr std::uint64_t kBuffer = 2048;
constexpr Usec kT = 185759;

// A device that records without pause into queued buffers and drops what
// finds none, and a program that sees each buffer back `seen` after it is
// full and queues it again at once, except that after buffer `blockAfter` it
// does nothing for `block` (a handler that blocks), and that the whole
// process (device included) may stop from `stopAt` for `stop` while the
// server keeps `kept` of what comes meanwhile. Answers the loss estimated,
// and the true loss.
struct Run {
  int buffers = 40;
  Usec seen = 2000;
  int blockAfter = -1;
  Usec block = 0;
  Usec stopAt = 0, stop = 0, kept = 0;
};

std::pair<std::uint64_t, std::uint64_t> Simulate(const Run& r) {
  InputLossByClock loss(kRate, 1);
  loss.Start(0);
  std::vector<Usec> queuedAt = {0, 0, 0};  // when each queued buffer was queued
  Usec deviceAt = 0;                        // how far the device has recorded
  std::uint64_t trueLoss = 0;
  auto bytesIn = [](Usec d) { return d * kRate / 1000000; };
  const Usec resume = r.stopAt + r.stop, gapFrom = r.stopAt + r.kept;
  bool gapPassed = r.stop == 0;
  for (int k = 0; k < r.buffers; ++k) {
    // The oldest queued buffer fills from when it and the device are both there.
    Usec from = std::max(deviceAt, queuedAt.front());
    queuedAt.erase(queuedAt.begin());
    Usec full = from + kT;
    if (!gapPassed && full > gapFrom) {
      // What the server could not keep while the process was stopped is gone.
      gapPassed = true;
      if (from >= gapFrom) {
        from = std::max(from, resume);
        full = from + kT;
      } else {
        full = resume + (kT - (gapFrom - from));
        trueLoss += bytesIn(r.stop - r.kept);
      }
    }
    trueLoss += bytesIn(from) - bytesIn(deviceAt);  // no buffer was queued
    deviceAt = full;
    Usec seenAt = full + r.seen;
    if (r.stop && full >= r.stopAt && full < resume) seenAt = resume + r.seen;  // frozen
    loss.Returned(kBuffer, seenAt);
    queuedAt.push_back(k == r.blockAfter ? seenAt + r.block : seenAt);
  }
  return {loss.Lost(), trueLoss};
}

struct InputCase {
  const char* name;
  Run run;
  bool loses;
};

const InputCase kInput[] = {
    {"buffers seen back on time", {}, false},
    {"seen back 150 ms late, every time", {40, 150000}, false},
    {"a handler blocking 300 ms, less than the buffers queued", {40, 2000, 5, 300000}, false},
    {"a handler blocking 1 s, longer than all the buffers", {40, 2000, 5, 1000000}, true},
    {"the process stopped 2.5 s, the server keeping 0.5 s of it", {40, 2000, -1, 0, 2000000, 2500000, 500000}, true},
    {"the process stopped 2.5 s, the server keeping 0.1 s of it", {40, 2000, -1, 0, 2000000, 2500000, 100000}, true},
};

TEST(InputLossByClock, CountsWhatTheDeviceDroppedAndNeverLateness) {
  for (const InputCase& c : kInput) {
    SCOPED_TRACE(c.name);
    const auto [estimated, actual] = Simulate(c.run);
    if (!c.loses) {
      EXPECT_EQ(estimated, 0u);
      continue;
    }
    ASSERT_GT(actual, 0u);
    // Within the time a buffer is seen late, plus a frame per step.
    EXPECT_NEAR(static_cast<double>(estimated), static_cast<double>(actual), 0.01 * kRate + 50);
  }
}

TEST(InputLossByClock, ADeviceClockSlowerThanOursIsNoLoss) {
  // An hour of buffers from a device 200 parts per million slow, with the
  // demo's buffers and with 64-byte ones.
  for (const auto& [bytes, every] : {std::pair<std::uint64_t, Usec>{kBuffer, kT}, {64, 5805}}) {
    InputLossByClock loss(kRate, 1);
    loss.Start(0);
    for (Usec k = 1; k <= 3600000000ull / every; ++k) loss.Returned(bytes, k * every + k * every / 5000 + 2000);
    EXPECT_EQ(loss.Lost(), 0u) << bytes << "-byte buffers";
  }
}

TEST(InputLossByClock, CountsNothingWhileStoppedAndStartsAfresh) {
  InputLossByClock loss(kRate, 2);
  loss.Start(0);
  loss.Returned(kBuffer, kT + 1000);
  loss.Stop();
  loss.Returned(kBuffer, 10 * kT);  // a stop's partial buffer, long after
  loss.Start(20 * kT);
  for (Usec k = 1; k < 10; ++k) loss.Returned(kBuffer, 20 * kT + k * kT + 1000);
  EXPECT_EQ(loss.Lost(), 0u);
}

TEST(OutputGapsByClock, TellsSilenceFromAQueueThatOnlyLooksEmpty) {
  const std::uint64_t bytesPer100ms = kRate / 10;
  OutputGapsByClock gaps(kRate, 1);
  EXPECT_EQ(gaps.Written(kBuffer, 1000000, false), 0u);  // the first block
  // The service says the block played long before it did (its positions run
  // ahead): the next one, written before the clock says it ran out, is no gap.
  gaps.Played(1000000 + 10000);
  EXPECT_EQ(gaps.Written(kBuffer, 1000000 + kT - 5000, false), 0u);
  // Kept fed: never a gap.
  EXPECT_EQ(gaps.Written(kBuffer, 1000000 + kT + 50000, true), 0u);
  // A stall of 100 ms after all three ran out.
  const Usec ranOut = 1000000 + 3 * kT;
  const std::uint64_t silence = gaps.Written(kBuffer, ranOut + 100000, false);
  EXPECT_NEAR(static_cast<double>(silence), static_cast<double>(bytesPer100ms), 2);
  // A little late is jitter, not silence.
  EXPECT_EQ(gaps.Written(kBuffer, ranOut + 100000 + kT + 10000, false), 0u);
  // After a reset the next block starts afresh.
  gaps.Reset();
  EXPECT_EQ(gaps.Written(kBuffer, 60000000, false), 0u);
}

TEST(OutputGapsByClock, AServiceThatSaysPlayedOnlyWhenPlayedShowsTheRealGap) {
  OutputGapsByClock gaps(kRate, 1);
  gaps.Written(kBuffer, 0, false);
  // Played 300 ms later than the clock says (its clock runs slow): the gap
  // runs from there.
  gaps.Played(kT + 300000);
  EXPECT_EQ(gaps.Written(kBuffer, kT + 310000, false), 0u);
}

}  // namespace
