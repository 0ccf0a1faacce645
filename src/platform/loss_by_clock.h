// Loss and underruns told from the clock, for a waveform service that says
// nothing of them: an input that drops what it records while no buffer is
// queued, an output that plays silence while none is. The format's rate
// says how many bytes should have come (or played) by now; against what
// came back, the difference is an estimate, and is reported as one.
// Lateness is never loss: a buffer noticed late only looks late for a while,
// and only a shortfall that lasts counts. Pure: times are microseconds on
// any steady clock.
#pragma once

#include <algorithm>
#include <cstdint>

namespace platform {

class InputLossByClock {
 public:
  using Usec = std::uint64_t;
  // A shortfall counts once it exceeds `margin` and has lasted `confirm`
  // over two more buffers at least.
  static constexpr Usec kMarginUsec = 50000;
  static constexpr Usec kConfirmUsec = 200000;
  // How fast the reference may drift (a device clock slower than ours):
  // 500 parts per million.
  static constexpr Usec kDriftPerMillion = 500;

  InputLossByClock(std::uint32_t bytesPerSecond, std::uint32_t blockAlign)
      : rate_(bytesPerSecond ? bytesPerSecond : 1), align_(blockAlign ? blockAlign : 1) {}

  // Recording began (or began again after a stop) at `at`.
  void Start(Usec at) {
    running_ = true;
    startAt_ = at;
    accounted_ = 0;
    haveBase_ = pending_ = false;
  }
  // Not recording: nothing counts until the next Start.
  void Stop() { running_ = false; }

  // A buffer holding `bytes` was seen back at `at` (no earlier than the
  // device gave it back). Answers the bytes lost since the first Start,
  // whole frames, never going down.
  std::uint64_t Returned(std::uint64_t bytes, Usec at) {
    if (!running_ || at < startAt_) return lost_;
    accounted_ += bytes;
    const std::int64_t shortfall = static_cast<std::int64_t>(Expected(at - startAt_)) - static_cast<std::int64_t>(accounted_);
    // The reference is the least shortfall seen (a buffer is never seen back
    // before it is full), allowed to creep up as slowly as a clock drifts.
    const Usec since = haveBase_ && at > baseAt_ ? at - baseAt_ : 0;
    const std::int64_t ceiling = base_ + static_cast<std::int64_t>(Expected(since * kDriftPerMillion / 1000000));
    if (!haveBase_ || shortfall <= ceiling) {
      haveBase_ = true;
      base_ = shortfall;
      baseAt_ = at;
    }
    const std::int64_t excess = shortfall - std::min(shortfall, ceiling);
    if (excess <= static_cast<std::int64_t>(Expected(kMarginUsec))) {
      pending_ = false;
      return lost_;
    }
    if (!pending_) {
      pending_ = true;
      pendingSince_ = at;
      pendingLeast_ = excess;
      pendingSeen_ = 0;
      return lost_;
    }
    pendingLeast_ = std::min(pendingLeast_, excess);
    if (++pendingSeen_ < 2 || at - pendingSince_ < kConfirmUsec) return lost_;
    const std::uint64_t lost = static_cast<std::uint64_t>(pendingLeast_) / align_ * align_;
    lost_ += lost;
    accounted_ += lost;
    pending_ = false;
    return lost_;
  }

  std::uint64_t Lost() const { return lost_; }

 private:
  std::uint64_t Expected(Usec usec) const { return usec * rate_ / 1000000 / align_ * align_; }

  std::uint64_t rate_, align_;
  bool running_ = false;
  Usec startAt_ = 0;
  std::uint64_t accounted_ = 0;  // came back or counted lost since the start
  bool haveBase_ = false;
  std::int64_t base_ = 0;
  Usec baseAt_ = 0;
  bool pending_ = false;
  Usec pendingSince_ = 0;
  std::int64_t pendingLeast_ = 0;
  int pendingSeen_ = 0;
  std::uint64_t lost_ = 0;
};

class OutputGapsByClock {
 public:
  using Usec = std::uint64_t;
  // Gaps this short are the clock's own jitter, not silence.
  static constexpr Usec kMarginUsec = 20000;

  OutputGapsByClock(std::uint32_t bytesPerSecond, std::uint32_t blockAlign)
      : rate_(bytesPerSecond ? bytesPerSecond : 1), align_(blockAlign ? blockAlign : 1) {}

  // The next write starts afresh (after the open or a reset): no gap before it.
  void Reset() { playing_ = false; }

  // The last block written so far was seen played at `at` (a late sighting
  // only makes a gap shorter).
  void Played(Usec at) { playedAt_ = std::max(playedAt_, at); }

  // `bytes` were written at `at`, while blocks written before were still
  // queued or not. Answers the silence played before them, in bytes (0:
  // none, or too short to tell from jitter).
  std::uint64_t Written(std::uint64_t bytes, Usec at, bool earlierStillQueued) {
    std::uint64_t silence = 0;
    if (!playing_) {
      Begin(at);
    } else if (!earlierStillQueued) {
      // By the clock the run's bytes ran out at its end; a service whose
      // positions run ahead of the sound says played early, so the later of
      // the two is when the sound stopped.
      const Usec ranOut = std::max(runStart_ + Duration(runBytes_), playedAt_);
      if (at > ranOut + kMarginUsec) silence = Bytes(at - ranOut);
      if (at > ranOut) Begin(at);
    }
    runBytes_ += bytes;
    return silence;
  }

 private:
  void Begin(Usec at) {
    playing_ = true;
    runStart_ = at;
    runBytes_ = 0;
    playedAt_ = 0;
  }
  Usec Duration(std::uint64_t bytes) const { return bytes / align_ * align_ * 1000000 / rate_; }
  std::uint64_t Bytes(Usec usec) const { return usec * rate_ / 1000000 / align_ * align_; }

  std::uint64_t rate_, align_;
  bool playing_ = false;
  Usec runStart_ = 0;
  std::uint64_t runBytes_ = 0;
  Usec playedAt_ = 0;
};

}  // namespace platform
