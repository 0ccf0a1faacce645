// Playback into a stream that also carries silence of our own (a gap
// while no header is queued): which of the stream's bytes are the
// service's. Each write adds a mark (stream bytes so far, service bytes so
// far); within one write the service's bytes come first, then silence. So
// the service bytes among the first N stream bytes follow from the marks.
// Pure code, no allocation: the device thread keeps it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::audio {

class HeardMarks {
 public:
  // After a write: `stream` bytes written since the open, `handed` of them
  // the service's.
  void Wrote(std::uint64_t stream, std::uint64_t handed) {
    // Full only when nothing was heard for hundreds of writes: the two
    // newest become one, which keeps the older marks exact.
    if (count_ == kMarks) --count_;
    marks_[(first_ + count_++) % kMarks] = {stream, handed};
  }

  // The service's bytes among the first `heard` stream bytes; marks wholly
  // heard are dropped.
  std::uint64_t HandedBefore(std::uint64_t heard) {
    while (count_ > 0 && marks_[first_].stream <= heard) {
      base_ = marks_[first_];
      first_ = (first_ + 1) % kMarks;
      --count_;
    }
    if (count_ == 0 || heard <= base_.stream) return base_.handed;
    const Mark& next = marks_[first_];
    return base_.handed + std::min(heard - base_.stream, next.handed - base_.handed);
  }

  // Everything written so far counts as heard (a flush dropped it).
  void Reset(std::uint64_t stream, std::uint64_t handed) {
    first_ = count_ = 0;
    base_ = {stream, handed};
  }

 private:
  struct Mark {
    std::uint64_t stream = 0;
    std::uint64_t handed = 0;
  };
  static constexpr std::size_t kMarks = 256;
  std::array<Mark, kMarks> marks_{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  Mark base_{};
};

}  // namespace platform::audio
