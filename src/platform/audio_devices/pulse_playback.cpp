// Playback: the server pulls (write callback) and the service pushes (Wake);
// either way we copy what Render gives straight into the server's buffer.
// Headers come back done once the server's timing says their bytes were
// heard. We note where each header ends as we write it and ask for timing
// when the oldest such end is due by the clock, not on a steady tick: an
// echo of 2048-byte blocks asks about five times a second. Wake-ups are
// most of what an echo costs, so the service's own (a header queued) come
// through an eventfd rather than the loop's lock, and the server asks for
// more only when a good part of its queue has played.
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
//
// Even so, such a server may still pad now and then: with zero bytes it fills
// a period it runs while a cork is on its way, or one that the guard, woken
// late on a busy machine, did not fill in time. So 8-bit data
// goes to it as 16-bit (exact: the server mixes in floating point, where both
// forms of a sample are the same value), and a zero sample is silence.
#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>

#include "pulse_stream.h"

namespace platform::audio::pulse {

namespace {

// How far ahead the server's queue is kept filled. It delays nothing that
// starts from silence (the tail is triggered at once); it only lets a busy
// machine wake us late without a gap in the sound.
constexpr pa_usec_t kTargetUsec = 200 * PA_USEC_PER_MSEC;
// A whole-period server (PipeWire) splits the latency a stream asks for:
// half of what is left after two requests goes to its graph, the rest is
// the stream's queue. Asked for twice the target, with the requests below,
// it queues 300 ms, so a whole 2048-frame block (186 ms at 11025 Hz) is
// written at once; a longer one a request at a time.
constexpr pa_usec_t kWholePeriodTargetUsec = 2 * kTargetUsec;
// A stream that has not played yet (or was flushed) holds its first block
// this long before writing it, so that the block after it (in an echo, the
// next capture buffer) arrives before this one ends even when it comes a few
// milliseconds late: a short delay once, instead of a gap at every block.
// Should a block come later still, the server pauses (or, on a whole-period
// server, plays the guard's silence) until it arrives, and the delay grows to
// that lateness; it never grows by more.
constexpr pa_usec_t kCushionUsec = 5 * PA_USEC_PER_MSEC;
// A whole-period server hands a recorder its blocks whole, within about a
// millisecond of when they fill (unless its graph misses a cycle, which a
// cushion of a few milliseconds does not cover either): there a shorter
// hold does, and an echo is 3 ms earlier.
constexpr pa_usec_t kWholePeriodCushionUsec = 2 * PA_USEC_PER_MSEC;
// PulseAudio asks for more bytes each time this much of the queue has
// played; left to itself it picks 20 ms, 50 wake-ups a second even when the
// service has nothing more to give, as in an echo. Half the target asks ten
// times a second and still refills long before the queue runs low.
constexpr pa_usec_t kRequestUsec = kTargetUsec / 2;
// The latency a stream asks PulseAudio for. With latency adjustment the
// server gives the sink's own buffer half of what is left after two
// requests, and the rest to the stream's queue: asked for the target and a
// request, the sink runs 50 ms ahead (a quarter of the target), not at the
// least it can (a sound card's sink would then wake every few milliseconds).
constexpr pa_usec_t kLatencyUsec = kTargetUsec + kRequestUsec;
// A whole-period server (PipeWire) asks for more every period while its
// request size is below one, whatever the service has to give: left to
// itself it picks 20 ms, a wake-up for each of its 23 ms periods at 11025 Hz,
// about 40 a second in an echo where the block was written whole when it
// came. Asked to wait for half the target, it asks ten times a second.
constexpr pa_usec_t kWholePeriodRequestUsec = kTargetUsec / 2;
// The request size such a server picks for itself, which bounds the period
// it takes at once (the guard stays that far ahead until a run's timing
// answers show where the server really is).
constexpr pa_usec_t kWholePeriodBoundUsec = 20 * PA_USEC_PER_MSEC;
// The least time between two asks for how far the server has played (each
// is a round trip): many short headers come back together rather than each
// with an ask of its own. Also how soon to ask about a header that added no
// bytes, and the most we wait for a server that lags the clock.
constexpr pa_usec_t kTickUsec = 40 * PA_USEC_PER_MSEC;
// While a run on a whole-period server learns the server's pace, a few
// asks come this close together.
constexpr pa_usec_t kLearnTickUsec = 10 * PA_USEC_PER_MSEC;
// Whole-period servers: the guard acts this long before the server would
// run dry, beyond the period it takes at once, and adds this much silence
// each time.
constexpr pa_usec_t kGuardMarginUsec = 4 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kSilenceUsec = 3 * PA_USEC_PER_MSEC;
// How many timing answers of the current run it takes before what they say
// of the server's pace is trusted.
constexpr int kPaceSamples = 3;
// The guard's silence that new bytes replace starts at least this far past
// where the server was ever seen to have taken bytes by now: the time for
// the write to reach the server, on a busy machine too.
constexpr pa_usec_t kReplaceMarginUsec = 4 * PA_USEC_PER_MSEC;
// News of an underrun that comes this much after our bytes ran out by the
// clock came late: we did not run meanwhile (a stopped process).
constexpr pa_usec_t kLateNewsUsec = 200 * PA_USEC_PER_MSEC;

void Unref(pa_operation* op) {
  if (op) pa_operation_unref(op);
}

// In place: `n` unsigned 8-bit samples at the start of `buffer` become 2n
// bytes of signed 16-bit little-endian ones. Back to front, so that no
// sample is overwritten before it is read.
void WidenEightBit(std::uint8_t* buffer, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) {
    const std::uint8_t high = static_cast<std::uint8_t>(buffer[i] ^ 0x80);
    buffer[2 * i] = 0;
    buffer[2 * i + 1] = high;
  }
}

}  // namespace

PlaybackStream::~PlaybackStream() {
  LoopLock lock(connection_.Loop());
  if (timingOp_) {
    pa_operation_cancel(timingOp_);
    pa_operation_unref(timingOp_);
    timingOp_ = nullptr;
  }
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_.Loop());
  for (pa_time_event** event : {&tick_, &trigger_, &guard_}) {
    if (*event) api->time_free(*event);
    *event = nullptr;
  }
  Detach();
}

MMRESULT PlaybackStream::Open(pa_context* context, const StreamRequest& request) {
  wholePeriods_ = connection_.WholePeriodServer();
  if (wholePeriods_ && spec_.format == PA_SAMPLE_U8) {
    spec_.format = PA_SAMPLE_S16LE;
    widening_ = 2;
  }
  grid_ = ReadGrid(pa_frame_size(&spec_));
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(Bytes(wholePeriods_ ? kWholePeriodTargetUsec : kLatencyUsec));
  attr.prebuf = attr.fragsize = static_cast<std::uint32_t>(-1);
  // PulseAudio starts, and after running dry resumes, only once this much is
  // queued; left to itself, the queue less a request (150 ms), more than a
  // short block, which then waited for the trigger's round trip. With a
  // frame, what we write plays as it comes.
  if (!wholePeriods_) attr.prebuf = static_cast<std::uint32_t>(pa_frame_size(&spec_));
  attr.minreq = static_cast<std::uint32_t>(Bytes(wholePeriods_ ? kWholePeriodRequestUsec : kRequestUsec));
  // A whole-period server would pad an empty running stream with zero bytes.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                    (wholePeriods_ ? PA_STREAM_START_CORKED : 0));
  MMRESULT result = Connect(context, Direction::Output, request, attr, flags);
  if (result != MMSYSERR_NOERROR) return result;
  corked_ = wholePeriods_;
  tick_ = pa_context_rttime_new(context, PA_USEC_INVALID, OnTick, this);
  trigger_ = pa_context_rttime_new(context, PA_USEC_INVALID, OnCushionOver, this);
  guard_ = pa_context_rttime_new(context, PA_USEC_INVALID, OnGuard, this);
  pa_stream_set_write_callback(stream_, OnWrite, this);
  pa_stream_set_underflow_callback(stream_, OnUnderflow, this);
  pa_stream_set_moved_callback(stream_, OnMoved, this);
  ListenForPokes();
  return MMSYSERR_NOERROR;
}

// The service was handed a header.
void PlaybackStream::OnPoke() {
  pokePending_ = true;
  WriteQueued();
  // The guard may sleep past the end of our bytes while the service had
  // nothing more; now it has.
  if (guardArmed_) ArmGuard();
  KeepTicking();
}

void PlaybackStream::Flush() {
  LoopLock lock(connection_.Loop());
  if (!Live()) return;
  if (wholePeriods_) {
    Cork(true);
    Disarm(guard_, guardArmed_);
  }
  DropQueued();
  untriggered_ = false;
  starved_ = true;
  // What comes next starts afresh, not after a gap.
  dataSent_ = padded_ = false;
  dryAt_ = 0;
  KeepTicking();
}

// On another device the server may take our bytes at another pace.
void PlaybackStream::OnMoved(pa_stream*, void* userdata) {
  static_cast<PlaybackStream*>(userdata)->RelearnPace();
}

void PlaybackStream::OnUnderflow(pa_stream*, void* userdata) {
  auto* self = static_cast<PlaybackStream*>(userdata);
  if (!self->Live()) return;
  // The news comes late when we did not run (a stopped process): then the
  // sink ran dry when our bytes ran out by the clock, not when we heard of
  // it. News on time keeps its own time (the sink renders ahead, and may
  // find our queue empty before the clock says it is).
  if (self->dataSent_ && self->dryAt_ == 0) {
    const pa_usec_t now = pa_rtclock_now();
    const pa_usec_t ranOut = self->dataEnd_ + self->lagUsec_;
    self->dryAt_ = self->dataEnd_ != 0 && now > ranOut + kLateNewsUsec ? ranOut : now;
  }
  // The sink has rendered silence in our place: what comes next is
  // triggered to take it back. Bytes we wrote before this news arrived may
  // wait behind it already.
  self->mayHaveRunDry_ = true;
  if (self->untriggered_ && !self->wholePeriods_) self->Trigger();
}

void PlaybackStream::OnWrite(pa_stream*, std::size_t, void* userdata) {
  auto* self = static_cast<PlaybackStream*>(userdata);
  if (!self->Live()) return;
  self->WriteQueued();
  self->KeepTicking();
}

void PlaybackStream::WriteQueued() {
  if (starved_) {
    // Hold the data for the cushion (it stays queued in the service).
    if (!cushionOver_) {
      HoldForCushion();
      return;
    }
    starved_ = cushionOver_ = false;
  }
  // Frames as the service counts them; the server's are `widening_` times
  // as long.
  const std::size_t frame = pa_frame_size(&spec_) / widening_;
  const int silence = spec_.format == PA_SAMPLE_U8 || widening_ > 1 ? 0x80 : 0;
  // New bytes take the place of the guard's silence that is still unheard.
  // Only when there is room to write them now: silence given back and not
  // replaced would have the guard add it again at once, and so on.
  if (guardTailed_ && host_.BytesToNextHeader() > 0) {
    const std::size_t room = pa_stream_writable_size(stream_);
    if (room != static_cast<std::size_t>(-1) && room >= frame * widening_) ReplaceGuardSilence();
  }
  bool wrote = false, drained = false;
  for (;;) {
    // Nothing queued: a request for more needs no buffer from the server's
    // pool.
    const long long toEnd = host_.BytesToNextHeader();
    if (toEnd < 0) {
      drained = true;
      break;
    }
    std::size_t writable = pa_stream_writable_size(stream_);
    if (writable == static_cast<std::size_t>(-1) || writable < frame) break;
    // PulseAudio: once the server asks for more, the rest of the header goes
    // in one piece even where it asked for less (it tells what it took only
    // once a request has played), so that an echo's block is one write, not
    // two. One header at most: the queue stays within a header of its target.
    if (!wholePeriods_) {
      const auto rest = static_cast<std::size_t>(toEnd);
      if (rest > writable && rest <= Bytes(kTargetUsec)) writable = rest;
    }
    void* buffer = nullptr;
    std::size_t size = writable;
    if (pa_stream_begin_write(stream_, &buffer, &size) < 0 || !buffer) break;
    size = std::min(size, writable) / widening_;
    size -= size % frame;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t got = size ? RenderNotingEnds(out, size) : 0;
    handed_ += got;
    drained = got < size;
    if (got > 0) ReportGap();
    // Only the end of the queue can leave part of a frame (a header of odd
    // length): complete it with silence, so that it plays and comes back.
    if (std::size_t part = got % frame) {
      std::memset(out + got, silence, frame - part);
      AddGap(sent_ + got * widening_, (frame - part) * widening_);
      got += frame - part;
    }
    if (widening_ > 1) WidenEightBit(out, got);
    got *= widening_;
    if (got == 0) {
      pa_stream_cancel_write(stream_);
    } else {
      pa_stream_write(stream_, out, got, nullptr, TakeSeek(), PA_SEEK_RELATIVE);
      Sent(got);
      dataEnd_ = ringEnd_;
      dataSent_ = true;
      wrote = true;
      untriggered_ = true;
    }
    if (drained) break;
  }
  if (wrote && corked_) Cork(false);
  // Nothing more is queued: play the tail now. PulseAudio's sink renders
  // ahead of the clock, so once our queue ran dry it has rendered silence
  // in its place; the trigger has it take that back (a rewind), so that what
  // we wrote plays at once instead of after it (on a sink 50 ms ahead, a
  // block came 25 ms later without). That is at a new run by the clock, or
  // on the server's word that it ran dry (which may also come after the
  // write; OnUnderflow triggers then). A trigger is a round trip, which an
  // echo that keeps the queue fed need not pay for every block. A
  // whole-period server plays whatever fills a period without one, but it
  // goes back to prebuffering whenever it finds our queue empty (in an echo,
  // at the end of every block) and then asks for more every period, over 300
  // times a second with a graph of 3 ms periods: there the trigger ends that
  // too, every time.
  if (drained && untriggered_ && (mayHaveRunDry_ || wholePeriods_)) Trigger();
  if (wrote) ArmGuard();
  KeepTicking();
}

std::size_t PlaybackStream::RenderNotingEnds(std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const long long toEnd = host_.BytesToNextHeader();
    if (toEnd < 0) break;
    const auto want = static_cast<std::size_t>(std::min<long long>(toEnd, static_cast<long long>(size - got)));
    const std::size_t n = host_.Render(out + got, want);
    got += n;
    // A header of no bytes passes here too, and must come back as well.
    if (n != static_cast<std::size_t>(toEnd)) break;
    NoteEnd(sent_ + got * widening_);
  }
  return got;
}

void PlaybackStream::NoteEnd(std::uint64_t at) {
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

pa_usec_t PlaybackStream::DueTime(std::uint64_t at, pa_usec_t now) const {
  // Dropped by a flush, or sent in a run the clock has already played out.
  if (at <= flushedTo_ || at <= runStartAt_ || runStartTime_ == 0) return now;
  return runStartTime_ + pa_bytes_to_usec(at - runStartAt_, &spec_);
}

// New bytes of the service after the device ran dry end an underrun: the
// server said it ran out (PulseAudio), or the guard had to play our silence
// or cork (whole-period servers). The silence lasted from when the last
// bytes ran out until now.
void PlaybackStream::ReportGap() {
  if (dataSent_ && (dryAt_ != 0 || padded_)) {
    pa_usec_t from = dryAt_ != 0 ? dryAt_ : dataEnd_;
    if (padded_ && dataEnd_ != 0) from = std::min(from, dataEnd_);
    const pa_usec_t now = pa_rtclock_now();
    host_.Underrun(now > from ? Bytes(now - from) / widening_ : 0);
  }
  dryAt_ = 0;
  padded_ = false;
}

void PlaybackStream::Trigger() {
  untriggered_ = false;
  mayHaveRunDry_ = false;
  Unref(pa_stream_trigger(stream_, nullptr, nullptr));
}

void PlaybackStream::HoldForCushion() {
  if (triggerArmed_) return;
  const pa_usec_t hold = wholePeriods_ ? kWholePeriodCushionUsec : kCushionUsec;
  pa_context_rttime_restart(pa_stream_get_context(stream_), trigger_, pa_rtclock_now() + hold);
  triggerArmed_ = true;
}

void PlaybackStream::OnCushionOver(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* self = static_cast<PlaybackStream*>(userdata);
  self->triggerArmed_ = false;
  if (!self->Live()) return;
  self->cushionOver_ = true;
  self->WriteQueued();
  self->KeepTicking();
}

// The server drops what it holds; those bytes then count as heard.
void PlaybackStream::DropQueued() {
  Unref(pa_stream_flush(stream_, nullptr, nullptr));
  flushedTo_ = sent_;
  ringEnd_ = 0;
  guardTailed_ = false;
  // The server's next read starts where we write next, wherever that lies
  // on its periods.
  RelearnPace();
}

void PlaybackStream::Cork(bool cork) {
  corked_ = cork;
  Unref(pa_stream_cork(stream_, cork ? 1 : 0, nullptr, nullptr));
}

// The model of the server's queue: it plays what we send in real time from
// the moment we send it, unless it still has earlier bytes to play.
void PlaybackStream::Sent(std::size_t bytes) {
  const pa_usec_t now = pa_rtclock_now();
  if (ringEnd_ < now) {
    mayHaveRunDry_ = true;
    runStartAt_ = sent_;
    runStartTime_ = now;
    ringEnd_ = now;
    // The server's pace is learned again for each run; its periods stay
    // where they were, as a stream that ran dry resumes where it stopped.
    paceSamples_ = 0;
  }
  ringEnd_ += pa_bytes_to_usec(bytes, &spec_);
  sent_ += bytes;
}

std::uint64_t PlaybackStream::ByClock(pa_usec_t at) const { return runStartAt_ + Bytes(at - runStartTime_); }

// How long before the time model's end the guard acts. The server runs dry
// at the first period it cannot fill whole; it takes each period at the
// start of its cycle, so between cycles it holds up to a period more than
// the clock has played. The guard allows the largest period it may take
// (kWholePeriodBoundUsec), or, where the run's timing answers showed
// the server taking our bytes further ahead of the clock, that much; and a
// margin for a late wake-up. Acting early costs an echo nothing: the next
// block takes the place of the silence the server has not taken yet.
pa_usec_t PlaybackStream::GuardLead() const {
  const auto cautious = static_cast<std::int64_t>(kWholePeriodBoundUsec + kGuardMarginUsec);
  if (paceSamples_ < kPaceSamples) return static_cast<pa_usec_t>(cautious);
  const std::int64_t lead = aheadUsec_ + static_cast<std::int64_t>(kGuardMarginUsec);
  return static_cast<pa_usec_t>(std::clamp<std::int64_t>(lead, cautious, 2 * cautious));
}

// When our bytes end on a period's edge and the service has nothing more to
// give (an echo between two blocks), there is nothing to do before they run
// out: the guard comes back only to cork once they were heard. Anything the
// service is handed meanwhile brings it back to its early time (OnPoke).
void PlaybackStream::ArmGuard() {
  if (!wholePeriods_ || corked_ || !Live()) return;
  const pa_usec_t lead = GuardLead();
  pa_usec_t at = ringEnd_ > lead ? ringEnd_ - lead : 0;
  if (EndsOnWholePeriod() && host_.BytesToNextHeader() < 0) at = ringEnd_ + kTickUsec;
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
  if (pa_rtclock_now() + GuardLead() >= ringEnd_ && !starved_) WriteQueued();
  if (pa_rtclock_now() + GuardLead() < ringEnd_) {
    ArmGuard();
    KeepTicking();
    return;
  }
  if (played_ >= handed_ && !pokePending_ && !timingOp_) {
    padded_ = padded_ || dataSent_;
    Cork(true);
    DropQueued();
    return;
  }
  // The server will play our last bytes whole: nothing to add, and an echo
  // whose blocks are whole periods keeps no silence in front of the next
  // one. Come back to cork once they were heard. Should they still be
  // unheard well after the clock says they ran out (the server's period
  // changed since), complete the period with silence after all.
  if (EndsOnWholePeriod()) {
    const pa_usec_t now = pa_rtclock_now();
    if (now < ringEnd_ + kTickUsec) {
      pa_context_rttime_restart(pa_stream_get_context(stream_), guard_, std::max(ringEnd_, now) + kTickUsec);
      guardArmed_ = true;
      KeepTicking();
      return;
    }
    RelearnPace();
  }
  // Silence up to where the server's period ends, where that is known.
  const auto toPeriodEnd = static_cast<std::size_t>(grid_.NextEdge(sent_) - sent_);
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
  if (size == 0 || !AddGap(sent_, size)) {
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
  if (paceSamples_ < kPaceSamples || runStartTime_ == 0 || now < runStartTime_ || ringEnd_ <= now) return;
  if (gapCount_ == 0) return;
  Gap& last = gaps_[(gapHead_ + gapCount_ - 1) % gaps_.size()];
  if (last.at + last.length != sent_ || last.at > guardTail_) return;
  const std::uint64_t byClock = ByClock(now);
  const std::int64_t ahead = std::max<std::int64_t>(0, aheadUsec_) + static_cast<std::int64_t>(kReplaceMarginUsec);
  const std::size_t frame = pa_frame_size(&spec_);
  std::uint64_t from = byClock + Bytes(static_cast<pa_usec_t>(ahead));
  from = (from + frame - 1) / frame * frame;
  // Where the server's periods are known, only whole ones are given back, so
  // that the queue still ends where a period does.
  from = std::max(grid_.NextEdge(from), guardTail_);
  if (from >= sent_) return;
  const std::uint64_t bytes = sent_ - from;
  last.length -= bytes;
  if (last.length == 0) --gapCount_;
  sent_ = from;
  ringEnd_ -= pa_bytes_to_usec(bytes, &spec_);
  seek_ -= static_cast<std::int64_t>(bytes);
  // None of it was played: the stream did not run dry.
  if (from == guardTail_) padded_ = false;
}

std::int64_t PlaybackStream::TakeSeek() {
  const std::int64_t seek = seek_;
  seek_ = 0;
  return seek;
}

bool PlaybackStream::AddGap(std::uint64_t at, std::uint64_t length) {
  if (gapCount_ > 0) {
    Gap& last = gaps_[(gapHead_ + gapCount_ - 1) % gaps_.size()];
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

// Of the first `heard` bytes sent, how many were our own silence.
std::uint64_t PlaybackStream::SilenceBefore(std::uint64_t heard) {
  while (gapCount_ > 0 && gaps_[gapHead_].at + gaps_[gapHead_].length <= heard) {
    gapsHeard_ += gaps_[gapHead_].length;
    gapHead_ = (gapHead_ + 1) % gaps_.size();
    --gapCount_;
  }
  const Gap& next = gaps_[gapHead_];
  return gapsHeard_ + (gapCount_ > 0 && next.at < heard ? heard - next.at : 0);
}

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
  const int toLearn = grid_.Known() ? kPaceSamples : std::max(kPaceSamples, ReadGrid::kSamples);
  const bool learning = wholePeriods_ && paceSamples_ < toLearn && ringEnd_ > now;
  const pa_usec_t interval = learning ? kLearnTickUsec : kTickUsec;
  pa_usec_t at = 0;
  if (endCount_ > 0)
    at = DueTime(ends_[endHead_], now) + lagUsec_;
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
  if (runStartTime_ != 0 && now >= runStartTime_) {
    const std::uint64_t byClock = ByClock(now);
    // How far the server trails the clock while a run plays: the next ask
    // waits that much longer.
    if (ringEnd_ > now)
      lagUsec_ = heard < byClock ? std::min(pa_bytes_to_usec(byClock - heard, &spec_), kTickUsec) : 0;
    heard = std::min(heard, byClock);
  }
  if (wholePeriods_) NotePace(*timing, taken, now);
  heard = std::max(heard, flushedTo_);
  while (endCount_ > 0 && ends_[endHead_] <= heard) {
    endHead_ = (endHead_ + 1) % ends_.size();
    --endCount_;
  }
  std::uint64_t played = (heard - std::min(heard, SilenceBefore(heard))) / widening_;
  played = std::clamp(played, played_, handed_);
  played_ = played;
  pokePending_ = false;
  host_.Played(played_);
}

// How far ahead of the clock the server has taken our bytes (negative:
// behind it), at the moment the timing answer describes; the most seen in
// this run is what the guard allows for.
void PlaybackStream::NotePace(const pa_timing_info& timing, std::uint64_t taken, pa_usec_t now) {
  if (runStartTime_ == 0 || ringEnd_ <= now) return;
  const pa_usec_t age = std::min<pa_usec_t>(pa_timeval_age(&timing.timestamp), kTickUsec);
  const pa_usec_t at = now - std::min(age, now);
  if (at < runStartTime_) return;
  const std::uint64_t byClock = ByClock(at);
  const auto usec = [this](std::uint64_t bytes) { return static_cast<std::int64_t>(pa_bytes_to_usec(bytes, &spec_)); };
  std::int64_t ahead = taken >= byClock ? usec(taken - byClock) : -usec(byClock - taken);
  // A server that missed a cycle (a busy machine) plays the rest of our
  // bytes that much later, for good: the model follows it, so that the guard
  // and the give-back go by where the server really is.
  if (grid_.Known()) {
    const auto period = static_cast<std::int64_t>(pa_bytes_to_usec(grid_.Step(), &spec_));
    const std::int64_t slip = MissedPeriods(aheadUsec_ - period - ahead, period);
    if (slip > 0) {
      runStartTime_ += static_cast<pa_usec_t>(slip);
      ringEnd_ += static_cast<pa_usec_t>(slip);
      ahead += slip;
    }
  }
  aheadUsec_ = paceSamples_ == 0 ? ahead : std::max(aheadUsec_, ahead);
  grid_.Note(taken);
  ++paceSamples_;
}

void PlaybackStream::RelearnPace() {
  paceSamples_ = 0;
  grid_.Reset();
}

bool PlaybackStream::EndsOnWholePeriod() const { return grid_.OnEdge(sent_); }

void PlaybackStream::Disarm(pa_time_event* event, bool& armed) {
  if (event && armed) pa_context_rttime_restart(pa_stream_get_context(stream_), event, PA_USEC_INVALID);
  armed = false;
}

void PlaybackStream::OnFailed() {
  Disarm(tick_, tickArmed_);
  Disarm(trigger_, triggerArmed_);
  Disarm(guard_, guardArmed_);
}

}  // namespace platform::audio::pulse
