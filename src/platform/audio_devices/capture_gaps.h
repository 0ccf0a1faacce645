// A capture stream that misses graph cycles is never told: the graph's
// clock runs on and that data is gone. What arrived, beside how far the
// clock moved, says how much: the frames the clock passed that never came
// are lost, and counted where they were missed (before the cycle that
// arrived next).
//
// A clock that jumps (the stream moved to another driver, whose position
// is unrelated) is told apart by the wall clock: no gap is longer than the
// time since the last cycle. Then the count starts again from there.
// Pure code, no allocation: the device thread keeps it.
#pragma once

#include <algorithm>
#include <cstdint>

namespace platform::audio {

class CaptureGaps {
 public:
  // `rate`: our frames per second.
  explicit CaptureGaps(std::uint32_t rate) : rate_(rate) {}

  // Counting starts again 0.1 s after the next cycle (a stream that starts).
  void Restart() { started_ = false; }

  // One cycle: at graph position `ticks` (of `tickRate` per second), at
  // monotonic time `nowNs`, `frames` arrived, the last `current` of them
  // this cycle's own. Returns the frames missed before them.
  std::uint64_t Cycle(std::uint64_t ticks, std::uint32_t tickRate, std::int64_t nowNs, std::uint64_t frames,
                      std::uint64_t current) {
    if (tickRate == 0) return 0;
    // A graph at our rate hands over exactly what its clock passed; through
    // a resampler what arrives may trail it by a little, unevenly.
    slack_ = tickRate == rate_ ? 0 : rate_ / 100;
    // A resampler fills up over the first cycles: what arrives then trails
    // the clock by its delay, which is no loss. The count starts after.
    if (!started_ || tickRate != tickRate_) warmup_ = rate_ / 10;
    if (warmup_ > 0) {
      warmup_ -= std::min(warmup_, frames);
      Rebase(ticks, tickRate, nowNs, frames, current);
      return 0;
    }
    const auto passed = static_cast<std::int64_t>(ticks - originTicks_);
    if (passed < 0 || passed > kLongest) {  // a clock that went back, or far off
      Rebase(ticks, tickRate, nowNs, frames, current);
      return 0;
    }
    const std::int64_t expected = originFrames_ + passed * rate_ / tickRate_ + static_cast<std::int64_t>(current);
    const std::int64_t arrived = static_cast<std::int64_t>(received_ + frames);
    const std::int64_t deficit = expected - arrived;
    const std::int64_t elapsed = nowNs > lastNs_ ? nowNs - lastNs_ : 0;
    // The longest gap the wall clock allows, with a cycle to spare.
    const std::int64_t bound =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(elapsed) * rate_ / 1'000'000'000u + slack_ + current);
    lastNs_ = nowNs;
    if (deficit < -bound || deficit > bound) {
      Rebase(ticks, tickRate, nowNs, frames, current);
      return 0;
    }
    std::uint64_t lost = 0;
    if (deficit > static_cast<std::int64_t>(slack_)) lost = static_cast<std::uint64_t>(deficit);
    received_ += frames + lost;
    return lost;
  }

 private:
  // Ticks of a few weeks at any rate: far from overflow once scaled.
  static constexpr std::int64_t kLongest = std::int64_t{1} << 40;

  void Rebase(std::uint64_t ticks, std::uint32_t tickRate, std::int64_t nowNs, std::uint64_t frames,
              std::uint64_t current) {
    started_ = true;
    tickRate_ = tickRate;
    originTicks_ = ticks;
    lastNs_ = nowNs;
    received_ += frames;
    // So that what has arrived is just what the clock has passed.
    originFrames_ = static_cast<std::int64_t>(received_) - static_cast<std::int64_t>(current);
  }

  const std::uint32_t rate_;
  std::uint64_t slack_ = 0;
  std::uint64_t warmup_ = 0;  // frames still to come before the count starts
  bool started_ = false;
  std::uint32_t tickRate_ = 0;
  std::uint64_t originTicks_ = 0;
  std::int64_t originFrames_ = 0;
  std::int64_t lastNs_ = 0;
  std::uint64_t received_ = 0;  // frames arrived or counted lost
};

}  // namespace platform::audio
