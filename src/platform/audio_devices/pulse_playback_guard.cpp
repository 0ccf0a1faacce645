// Playback on a whole-period server: the guard.
//
// A whole-period server (PipeWire) plays nothing of a period it cannot fill
// and fills a stream that runs dry with zero bytes, a click in 8-bit data.
// There the stream stays corked while it has nothing to play, and just
// before what we sent runs out a guard timer adds silence of the format's
// own, so that the last bytes fill their period and play. Once the timing
// answers show where the server's periods end (ReadGrid), the guard adds
// only what completes the last period, and nothing when our bytes end on a
// period's edge: an echo of blocks that are whole periods then keeps no
// silence in front of the next block. What the guard added and the server
// has not taken when the next block comes is given back. The periods stay
// known when the stream runs dry and resumes (the server resumes where it
// stopped); a flush or a move to another device forgets them.
//
// Such a server that misses a cycle on a busy machine plays the rest of a
// stream that much later; the time model follows it (NotePace), or the
// guard would add silence the server does not need and gives back too
// little of it.
#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>

#include "guard_rules.h"
#include "pulse_stream.h"

namespace platform::audio::pulse {

namespace {

// Whole-period servers: the silence the guard adds each time, where the
// server's periods are not known.
constexpr pa_usec_t kSilenceUsec = 3 * PA_USEC_PER_MSEC;
// The guard's silence that new bytes replace starts at least this far past
// where the server was ever seen to have taken bytes by now: the time for
// the write to reach the server, on a busy machine too.
constexpr pa_usec_t kReplaceMarginUsec = 4 * PA_USEC_PER_MSEC;

}  // namespace

// When our bytes end on a period's edge and the service has nothing more to
// give (an echo between two blocks), there is nothing to do before they run
// out: the guard comes back only to cork once they were heard. Anything the
// service is handed meanwhile brings it back to its early time (OnPoke).
void PlaybackStream::ArmGuard() {
  if (!profile_.guarded || corked_ || !Live()) return;
  const pa_usec_t lead = clock_.GuardLead();
  const pa_usec_t end = clock_.End();
  pa_usec_t at = end > lead ? end - lead : 0;
  if (EndsOnWholePeriod() && host_.BytesToNextHeader() < 0) at = end + kTickUsec;
  pa_context_rttime_restart(pa_stream_get_context(stream_), guard_, std::max(at, pa_rtclock_now()));
  guardArmed_ = true;
}

void PlaybackStream::OnGuard(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* self = static_cast<PlaybackStream*>(userdata);
  self->guardArmed_ = false;
  if (self->Live()) self->Guard();
}

void PlaybackStream::Guard() {
  if (corked_) return;
  // What we sent will run out within a period: anything new goes first; then
  // silence, until every byte of the service has been heard; then the stream
  // corks, and the silence still queued is dropped.
  if (pa_rtclock_now() + clock_.GuardLead() >= clock_.End() && !starved_) WriteQueued();
  GuardView view;
  view.now = pa_rtclock_now();
  view.end = clock_.End();
  view.lead = clock_.GuardLead();
  view.tick = kTickUsec;
  view.allHeard = played_ >= handed_ && !pokePending_ && !timingOp_;
  view.endsOnWholePeriod = EndsOnWholePeriod();
  const GuardStep step = DecideGuard(view);
  trace_.Guard(view, step);
  switch (step) {
    case GuardStep::Rearm:
      ArmGuard();
      KeepTicking();
      return;
    case GuardStep::Cork:
      padded_ = padded_ || dataSent_;
      Cork(true);
      DropQueued();
      return;
    case GuardStep::WaitUntilHeard:
      // An echo whose blocks are whole periods keeps no silence in front of
      // the next one.
      pa_context_rttime_restart(pa_stream_get_context(stream_), guard_, std::max(view.end, view.now) + kTickUsec);
      guardArmed_ = true;
      KeepTicking();
      return;
    case GuardStep::Relearn:
      clock_.RelearnPace();
      trace_.Told(clock_, "R");
      break;
    case GuardStep::Silence:
      break;
  }
  // Silence up to where the server's period ends, where that is known.
  const auto toPeriodEnd = static_cast<std::size_t>(clock_.Grid().NextEdge(sent_) - sent_);
  if (!WriteSilence(toPeriodEnd > 0 ? toPeriodEnd : Bytes(kSilenceUsec))) return;
  padded_ = padded_ || dataSent_;
  ArmGuard();
  KeepTicking();
}

bool PlaybackStream::WriteSilence(std::size_t bytes) {
  const std::size_t frame = pa_frame_size(&spec_);
  bytes -= bytes % frame;
  void* buffer = nullptr;
  std::size_t size = bytes;
  if (bytes == 0 || pa_stream_begin_write(stream_, &buffer, &size) < 0 || !buffer) return false;
  size = std::min(size, bytes);
  size -= size % frame;
  if (size == 0 || !ledger_.AddGap(sent_, size)) {
    pa_stream_cancel_write(stream_);
    return false;
  }
  std::memset(buffer, spec_.format == PA_SAMPLE_U8 ? 0x80 : 0, size);
  if (!guardTailed_) {
    guardTail_ = sent_;
    guardTailed_ = true;
  }
  pa_stream_write(stream_, buffer, size, nullptr, TakeSeek(), PA_SEEK_RELATIVE);
  Sent(size);
  return true;
}

// The guard's silence at the end of the queue, where the server cannot have
// taken it yet (by the most it was seen ahead of the clock in this run), is
// given back: the next write starts that much earlier and overwrites it. So
// a block that comes a little after the guard acted adds no delay; only
// silence the server may already have played stays. Until the run's pace is
// known, nothing is given back.
void PlaybackStream::ReplaceGuardSilence() {
  guardTailed_ = false;
  const pa_usec_t now = pa_rtclock_now();
  if (!clock_.PaceKnown() || clock_.RunStart() == 0 || now < clock_.RunStart() || clock_.End() <= now) return;
  const PlaybackLedger::Gap* last = ledger_.Newest();
  if (!last || last->at + last->length != sent_ || last->at > guardTail_) return;
  const std::uint64_t byClock = clock_.ByClock(now);
  const std::int64_t ahead = std::max<std::int64_t>(0, clock_.AheadUsec()) + static_cast<std::int64_t>(kReplaceMarginUsec);
  const std::size_t frame = pa_frame_size(&spec_);
  std::uint64_t from = byClock + Bytes(static_cast<pa_usec_t>(ahead));
  from = (from + frame - 1) / frame * frame;
  // Where the server's periods are known, only whole ones are given back, so
  // that the queue still ends where a period does.
  from = std::max(clock_.Grid().NextEdge(from), guardTail_);
  if (from >= sent_) return;
  const std::uint64_t bytes = sent_ - from;
  ledger_.ShortenNewest(bytes);
  sent_ = from;
  clock_.TakeBack(bytes);
  trace_.Told(clock_, "T %llu", static_cast<unsigned long long>(bytes));
  seek_ -= static_cast<std::int64_t>(bytes);
  // None of it was played: the stream did not run dry.
  if (from == guardTail_) padded_ = false;
}

std::int64_t PlaybackStream::TakeSeek() {
  const std::int64_t seek = seek_;
  seek_ = 0;
  return seek;
}

bool PlaybackStream::EndsOnWholePeriod() const { return clock_.Grid().OnEdge(sent_); }

}  // namespace platform::audio::pulse
