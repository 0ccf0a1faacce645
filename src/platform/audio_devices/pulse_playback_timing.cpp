// Playback: how far the server has played. Timing is asked for when the
// oldest header end we wrote can have been heard, by the clock; the answer
// says what the server took, and the ledger tells the service's bytes from
// the silence we wrote among them.
#include <pulse/rtclock.h>

#include <algorithm>

#include "pulse_stream.h"

namespace platform::audio::pulse {

namespace {

// While a run on a whole-period server learns the server's pace, a few
// asks come this close together.
constexpr pa_usec_t kLearnTickUsec = 10 * PA_USEC_PER_MSEC;

}  // namespace

// Asks when the oldest header end we wrote can have been heard (by the
// clock, plus how far the server last lagged it), or soon when a header was
// queued whose end we have not written yet; never sooner than kTickUsec
// after the last ask. Nothing to ask while no written header is unheard
// (and the pace of the run is known).
void PlaybackStream::KeepTicking() {
  if (timingOp_ || !Live()) return;
  const pa_usec_t now = pa_rtclock_now();
  // A run on a whole-period server whose pace (or periods) the guard does
  // not know yet is asked about often, so that a first block learns them
  // well before the guard has to act at its end.
  const int toLearn = clock_.Grid().Known() ? PlaybackClock::kPaceSamples
                                           : std::max(PlaybackClock::kPaceSamples, ReadGrid::kSamples);
  const bool learning = profile_.guarded && clock_.PaceSamples() < toLearn && clock_.End() > now;
  const pa_usec_t interval = learning ? kLearnTickUsec : kTickUsec;
  pa_usec_t at = 0;
  if (ledger_.HasEnds())
    at = clock_.DueTime(ledger_.OldestEnd(), flushedTo_, now) + lagUsec_;
  else if (pokePending_ || learning)
    at = now + interval;
  else
    return;
  if (learning) at = std::min(at, lastAsk_ + interval);
  at = std::max({at, lastAsk_ + interval, now});
  if (tickArmed_ && tickAt_ <= at) return;
  pa_context_rttime_restart(pa_stream_get_context(stream_), tick_, at);
  tickArmed_ = true;
  tickAt_ = at;
}

void PlaybackStream::OnTick(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* self = static_cast<PlaybackStream*>(userdata);
  self->tickArmed_ = false;
  if (!self->Live() || self->timingOp_) return;
  self->lastAsk_ = pa_rtclock_now();
  self->timingOp_ = pa_stream_update_timing_info(self->stream_, OnTiming, self);
  if (!self->timingOp_) self->KeepTicking();
}

void PlaybackStream::OnTiming(pa_stream*, int success, void* userdata) {
  auto* self = static_cast<PlaybackStream*>(userdata);
  Unref(self->timingOp_);
  self->timingOp_ = nullptr;
  if (!self->Live()) return;
  if (success) self->ReportPlayed();
  self->KeepTicking();
}

// Heard = what the server took from our queue, less what of it may still
// sit in the sink's own buffer, and never more than the clock allows since
// the current run began (a server that reads no latency says 0 there, and
// takes a whole period ahead). Everything we sent that the server no longer
// holds (a flush dropped it) counts as heard too.
void PlaybackStream::ReportPlayed() {
  const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
  if (!timing || timing->write_index_corrupt || timing->read_index_corrupt) return;
  const pa_usec_t now = pa_rtclock_now();
  if (timing->read_index != lastReadIndex_) {
    lastReadIndex_ = timing->read_index;
    lastReadMove_ = now;
  }
  const std::int64_t queued = std::max<std::int64_t>(0, timing->write_index - timing->read_index);
  // Once our bytes stopped flowing for longer than the sink's latency, all
  // that the sink took has been heard.
  const std::uint64_t inSink = now - lastReadMove_ >= timing->sink_usec ? 0 : Bytes(timing->sink_usec);
  const std::uint64_t taken = sent_ - std::min<std::uint64_t>(sent_, static_cast<std::uint64_t>(queued));
  std::uint64_t heard = taken - std::min(taken, inSink);
  if (clock_.RunStart() != 0 && now >= clock_.RunStart()) {
    const std::uint64_t byClock = clock_.ByClock(now);
    // How far the server trails the clock while a run plays: the next ask
    // waits that much longer.
    if (clock_.End() > now)
      lagUsec_ = heard < byClock ? std::min(pa_bytes_to_usec(byClock - heard, &spec_), kTickUsec) : 0;
    heard = std::min(heard, byClock);
  }
  if (profile_.guarded) {
    // The moment the answer describes, as far as its age is believable.
    const pa_usec_t age = std::min<pa_usec_t>(pa_timeval_age(&timing->timestamp), kTickUsec);
    clock_.NotePace(now, now - std::min(age, now), taken);
    trace_.Told(clock_, "P %llu %llu %llu", static_cast<unsigned long long>(now),
                static_cast<unsigned long long>(now - std::min(age, now)), static_cast<unsigned long long>(taken));
  }
  heard = std::max(heard, flushedTo_);
  ledger_.ForgetEndsUpTo(heard);
  std::uint64_t played = (heard - std::min(heard, ledger_.SilenceBefore(heard))) / widening_;
  played = std::clamp(played, played_, handed_);
  played_ = played;
  pokePending_ = false;
  host_.Played(played_);
}

}  // namespace platform::audio::pulse
