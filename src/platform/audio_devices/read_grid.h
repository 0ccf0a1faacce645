#pragma once
// Where a whole-period server (PipeWire) stops reading a playback stream:
// it takes one period of the graph per cycle, so the positions it is seen
// to have read up to lie on a grid of that step. Once the grid is known,
// bytes that end on it are played without silence after them, and silence
// that completes a period need not be longer than the rest of it.
#include <cstdint>
#include <numeric>

namespace platform::audio::pulse {

class ReadGrid {
 public:
  // How many positions it takes before the grid is trusted, and the least
  // step taken for a period. The graph's periods are powers of two of at
  // least 32 frames; a stream the server resamples is read in steps of
  // changing length, whose common divisor is small or no power of two.
  static constexpr int kSamples = 6;
  static constexpr std::uint64_t kLeastFrames = 32;

  explicit ReadGrid(std::uint64_t frameBytes) : frame_(frameBytes ? frameBytes : 1) {}

  void Reset() {
    count_ = 0;
    step_ = 0;
  }

  // A position (bytes since the open) the server was seen to have read up to.
  void Note(std::uint64_t readTo) {
    if (count_++ == 0) {
      origin_ = readTo;
      step_ = 0;
      return;
    }
    step_ = std::gcd(step_, readTo > origin_ ? readTo - origin_ : origin_ - readTo);
  }

  bool Known() const {
    if (count_ < kSamples || step_ % frame_ != 0) return false;
    const std::uint64_t frames = step_ / frame_;
    return frames >= kLeastFrames && (frames & (frames - 1)) == 0;
  }

  // The period in bytes, once known.
  std::uint64_t Step() const { return Known() ? step_ : 0; }

  bool OnEdge(std::uint64_t position) const {
    return Known() && position >= origin_ && (position - origin_) % step_ == 0;
  }

  // The first edge at or after `position`; `position` itself while the
  // grid is unknown or the position lies before it.
  std::uint64_t NextEdge(std::uint64_t position) const {
    if (!Known() || position <= origin_) return position;
    return origin_ + (position - origin_ + step_ - 1) / step_ * step_;
  }

 private:
  std::uint64_t frame_;
  int count_ = 0;
  std::uint64_t origin_ = 0;
  std::uint64_t step_ = 0;
};

// How long a server that reads whole periods of `period` has missed, when
// it was seen `below` further behind the clock than one period explains:
// whole periods only, what is less being the timing answers' own jitter.
// Any unit of time; 0 when it missed none.
inline std::int64_t MissedPeriods(std::int64_t below, std::int64_t period) {
  if (period <= 0 || below <= 0) return 0;
  return (below + period / 4) / period * period;
}

}  // namespace platform::audio::pulse
