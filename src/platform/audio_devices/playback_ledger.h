// The playback stream's ledger of what it wrote to the server, in stream
// positions (the server's bytes since the open): where the service's
// headers end, so that timing is asked for when the next one can have been
// heard, and the silence of our own written between the service's bytes,
// so that what was heard can be told apart from what of the service's was
// played. Pure bookkeeping in fixed rings: nothing allocates while playing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::audio::pulse {

class PlaybackLedger {
 public:
  // Silence we wrote: `length` bytes at stream position `at`.
  struct Gap {
    std::uint64_t at = 0;
    std::uint64_t length = 0;
  };

  // A header ends at `at`. When the ring is full the newest entry moves to
  // the newest end, so that end is still asked for (the ones it covers come
  // back with it).
  void NoteEnd(std::uint64_t at) {
    if (endCount_ > 0) {
      std::uint64_t& last = ends_[(endHead_ + endCount_ - 1) % ends_.size()];
      if (last == at || endCount_ == ends_.size()) {
        last = at;
        return;
      }
    }
    ends_[(endHead_ + endCount_) % ends_.size()] = at;
    ++endCount_;
  }
  bool HasEnds() const { return endCount_ > 0; }
  std::uint64_t OldestEnd() const { return ends_[endHead_]; }
  // Every end up to `heard` has been heard.
  void ForgetEndsUpTo(std::uint64_t heard) {
    while (endCount_ > 0 && ends_[endHead_] <= heard) {
      endHead_ = (endHead_ + 1) % ends_.size();
      --endCount_;
    }
  }

  // Silence written at `at`; one that follows the last gap extends it.
  // False when the ring is full (the silence must not be written).
  bool AddGap(std::uint64_t at, std::uint64_t length) {
    if (gapCount_ > 0) {
      Gap& last = LastGap();
      if (last.at + last.length == at) {
        last.length += length;
        return true;
      }
    }
    if (gapCount_ == gaps_.size()) return false;
    gaps_[(gapHead_ + gapCount_) % gaps_.size()] = Gap{at, length};
    ++gapCount_;
    return true;
  }
  // The newest gap, if any.
  const Gap* Newest() const { return gapCount_ > 0 ? &gaps_[(gapHead_ + gapCount_ - 1) % gaps_.size()] : nullptr; }
  // The newest gap's last `bytes` were taken back (overwritten before the
  // server took them).
  void ShortenNewest(std::uint64_t bytes) {
    if (gapCount_ == 0) return;
    Gap& last = LastGap();
    last.length -= bytes < last.length ? bytes : last.length;
    if (last.length == 0) --gapCount_;
  }

  // Of the first `heard` bytes sent, how many were our own silence. Gaps
  // wholly heard are retired: `heard` never goes back.
  std::uint64_t SilenceBefore(std::uint64_t heard) {
    while (gapCount_ > 0 && gaps_[gapHead_].at + gaps_[gapHead_].length <= heard) {
      gapsHeard_ += gaps_[gapHead_].length;
      gapHead_ = (gapHead_ + 1) % gaps_.size();
      --gapCount_;
    }
    const Gap& next = gaps_[gapHead_];
    return gapsHeard_ + (gapCount_ > 0 && next.at < heard ? heard - next.at : 0);
  }

  static constexpr std::size_t kEnds = 32;
  static constexpr std::size_t kGaps = 64;

 private:
  Gap& LastGap() { return gaps_[(gapHead_ + gapCount_ - 1) % gaps_.size()]; }

  // Header ends not yet heard, oldest first.
  std::array<std::uint64_t, kEnds> ends_{};
  std::size_t endHead_ = 0;
  std::size_t endCount_ = 0;
  // Gaps not yet wholly heard, oldest first, and the silence of those
  // already heard.
  std::array<Gap, kGaps> gaps_{};
  std::size_t gapHead_ = 0;
  std::size_t gapCount_ = 0;
  std::uint64_t gapsHeard_ = 0;
};

}  // namespace platform::audio::pulse
