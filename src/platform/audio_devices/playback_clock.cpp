#include "playback_clock.h"

#include <algorithm>

namespace platform::audio::pulse {

void PlaybackClock::SetFormat(std::uint32_t rate, std::uint64_t frameBytes) {
  rate_ = rate ? rate : 1;
  frame_ = frameBytes ? frameBytes : 1;
  grid_ = ReadGrid(frame_);
}

bool PlaybackClock::Sent(std::uint64_t at, std::uint64_t bytes, Usec now) {
  bool newRun = false;
  if (end_ < now) {
    newRun = true;
    runStartAt_ = at;
    runStartTime_ = now;
    end_ = now;
    // The server's pace is learned again for each run; its periods stay
    // where they were, as a stream that ran dry resumes where it stopped.
    paceSamples_ = 0;
  }
  end_ += ToUsec(bytes);
  return newRun;
}

PlaybackClock::Usec PlaybackClock::DueTime(std::uint64_t at, std::uint64_t flushedTo, Usec now) const {
  if (at <= flushedTo || at <= runStartAt_ || runStartTime_ == 0) return now;
  return runStartTime_ + ToUsec(at - runStartAt_);
}

void PlaybackClock::NotePace(Usec now, Usec at, std::uint64_t taken) {
  if (runStartTime_ == 0 || end_ <= now || at < runStartTime_) return;
  const std::uint64_t byClock = ByClock(at);
  const auto usec = [this](std::uint64_t bytes) { return static_cast<std::int64_t>(ToUsec(bytes)); };
  std::int64_t ahead = taken >= byClock ? usec(taken - byClock) : -usec(byClock - taken);
  // A server that missed a cycle (a busy machine) plays the rest of our
  // bytes that much later, for good: the model follows it, so that the guard
  // and the give-back go by where the server really is.
  if (grid_.Known()) {
    const auto period = static_cast<std::int64_t>(ToUsec(grid_.Step()));
    const std::int64_t slip = MissedPeriods(aheadUsec_ - period - ahead, period);
    if (slip > 0) {
      runStartTime_ += static_cast<Usec>(slip);
      end_ += static_cast<Usec>(slip);
      ahead += slip;
    }
  }
  aheadUsec_ = paceSamples_ == 0 ? ahead : std::max(aheadUsec_, ahead);
  grid_.Note(taken);
  ++paceSamples_;
}

// The server runs dry at the first period it cannot fill whole; it takes
// each period at the start of its cycle, so between cycles it holds up to a
// period more than the clock has played. The guard allows the largest
// period it may take, or, where the run's timing answers showed the server
// taking our bytes further ahead of the clock, that much; and a margin for a
// late wake-up. Acting early costs an echo nothing: the next block takes
// the place of the silence the server has not taken yet.
PlaybackClock::Usec PlaybackClock::GuardLead() const {
  const auto cautious = static_cast<std::int64_t>(kBoundUsec + kGuardMarginUsec);
  if (paceSamples_ < kPaceSamples) return static_cast<Usec>(cautious);
  const std::int64_t lead = aheadUsec_ + static_cast<std::int64_t>(kGuardMarginUsec);
  return static_cast<Usec>(std::clamp<std::int64_t>(lead, cautious, 2 * cautious));
}

}  // namespace platform::audio::pulse
