// The playback stream's model of where the server is, by the clock: it
// plays what we send in real time from the moment we send it, unless it
// still has earlier bytes to play (a run), and a whole-period server takes
// our bytes some way ahead of the clock, at a pace and on periods learned
// from its timing answers within each run. Pure: positions are the server's
// bytes since the open, times are microseconds on the stream's clock.
#pragma once

#include <cstdint>

#include "read_grid.h"

namespace platform::audio::pulse {

class PlaybackClock {
 public:
  using Usec = std::uint64_t;

  // How many timing answers of the current run it takes before what they
  // say of the server's pace is trusted.
  static constexpr int kPaceSamples = 3;
  // The request size a whole-period server picks for itself, which bounds
  // the period it takes at once (the guard stays that far ahead until a
  // run's timing answers show where the server really is).
  static constexpr Usec kBoundUsec = 20000;
  // The guard acts this long before the server would run dry, beyond the
  // period it takes at once.
  static constexpr Usec kGuardMarginUsec = 4000;

  // The server's format: its rate and the bytes of one frame.
  void SetFormat(std::uint32_t rate, std::uint64_t frameBytes);

  // Whole frames, rounded down, as the server counts them.
  Usec ToUsec(std::uint64_t bytes) const { return bytes / frame_ * 1000000 / rate_; }
  std::uint64_t ToBytes(Usec usec) const { return usec * rate_ / 1000000 * frame_; }

  // `bytes` were sent at `now`, from stream position `at`. Answers whether
  // they began a new run: what was sent before had run out by the clock.
  bool Sent(std::uint64_t at, std::uint64_t bytes, Usec now);
  // When what was sent runs out, by the clock.
  Usec End() const { return end_; }
  // When the current run began (0: none yet).
  Usec RunStart() const { return runStartTime_; }
  // Where the server has played up to at `at` (not before the run began).
  std::uint64_t ByClock(Usec at) const { return runStartAt_ + ToBytes(at - runStartTime_); }
  // When stream position `at` can first have been heard: `now` for one
  // dropped by a flush (up to `flushedTo`) or sent in a run already over.
  Usec DueTime(std::uint64_t at, std::uint64_t flushedTo, Usec now) const;
  // The server dropped what it held (a flush): nothing of ours is queued,
  // and its next read starts where we write next.
  void Dropped() {
    end_ = 0;
    RelearnPace();
  }
  // The last `bytes` sent were taken back before the server took them.
  void TakeBack(std::uint64_t bytes) { end_ -= ToUsec(bytes); }

  // A timing answer: at `at` (no later than `now`) the server had taken our
  // bytes up to position `taken`.
  void NotePace(Usec now, Usec at, std::uint64_t taken);
  // The pace and periods are learned afresh (a flush, a move).
  void RelearnPace() {
    paceSamples_ = 0;
    grid_.Reset();
  }
  int PaceSamples() const { return paceSamples_; }
  bool PaceKnown() const { return paceSamples_ >= kPaceSamples; }
  // The most the server was seen to take our bytes ahead of the clock in
  // this run (negative: behind it).
  std::int64_t AheadUsec() const { return aheadUsec_; }
  // Where the server's reads in this run were seen to stop: its periods.
  const ReadGrid& Grid() const { return grid_; }
  // How long before End() the guard acts.
  Usec GuardLead() const;

 private:
  std::uint64_t rate_ = 1;
  std::uint64_t frame_ = 1;
  Usec end_ = 0;
  std::uint64_t runStartAt_ = 0;
  Usec runStartTime_ = 0;
  std::int64_t aheadUsec_ = 0;
  int paceSamples_ = 0;
  ReadGrid grid_{1};
};

}  // namespace platform::audio::pulse
