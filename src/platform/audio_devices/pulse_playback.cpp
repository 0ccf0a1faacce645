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
// A whole-period server (PipeWire) pads a stream that runs dry with zero
// bytes. The guard (pulse_playback_guard.cpp) keeps that from happening
// where it can, but such a server may still pad now and then: a period it
// runs while a cork is on its way, or one that the guard, woken late on a
// busy machine, did not fill in time. So 8-bit data goes to it as 16-bit
// (exact: the server mixes in floating point, where both forms of a sample
// are the same value), and a zero sample is silence.
//
// How far the server played is asked in pulse_playback_timing.cpp; the
// guard of whole-period servers is in pulse_playback_guard.cpp.
#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>

#include "pulse_stream.h"

namespace platform::audio::pulse {

namespace {

// News of an underrun that comes this much after our bytes ran out by the
// clock came late: we did not run meanwhile (a stopped process).
constexpr pa_usec_t kLateNewsUsec = 200 * PA_USEC_PER_MSEC;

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
  profile_ = PlaybackProfile::For(connection_.WholePeriodServer());
  if (profile_.widenEightBit && spec_.format == PA_SAMPLE_U8) {
    spec_.format = PA_SAMPLE_S16LE;
    widening_ = 2;
  }
  clock_.SetFormat(spec_.rate, pa_frame_size(&spec_));
  static std::atomic<int> streams{0};
  trace_.Open(++streams);
  trace_.Told(clock_, "F %u %zu", spec_.rate, pa_frame_size(&spec_));
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(Bytes(profile_.queueUsec));
  attr.prebuf = attr.fragsize = static_cast<std::uint32_t>(-1);
  // PulseAudio starts, and after running dry resumes, only once this much is
  // queued; left to itself, the queue less a request (150 ms), more than a
  // short block, which then waited for the trigger's round trip. With a
  // frame, what we write plays as it comes.
  if (profile_.prebufOneFrame) attr.prebuf = static_cast<std::uint32_t>(pa_frame_size(&spec_));
  attr.minreq = static_cast<std::uint32_t>(Bytes(profile_.requestUsec));
  // A whole-period server would pad an empty running stream with zero bytes.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                    (profile_.guarded ? PA_STREAM_START_CORKED : 0));
  MMRESULT result = Connect(context, Direction::Output, request, attr, flags);
  if (result != MMSYSERR_NOERROR) return result;
  corked_ = profile_.guarded;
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
  if (profile_.guarded) {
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
  auto* self = static_cast<PlaybackStream*>(userdata);
  self->clock_.RelearnPace();
  self->trace_.Told(self->clock_, "R");
  OnMovedTell(nullptr, static_cast<StreamBase*>(self));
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
  if (self->untriggered_ && !self->profile_.triggerEveryTail) self->Trigger();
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
    if (profile_.headerInOneWrite) {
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
      ledger_.AddGap(sent_ + got * widening_, (frame - part) * widening_);
      got += frame - part;
    }
    if (widening_ > 1) WidenEightBit(out, got);
    got *= widening_;
    if (got == 0) {
      pa_stream_cancel_write(stream_);
    } else {
      pa_stream_write(stream_, out, got, nullptr, TakeSeek(), PA_SEEK_RELATIVE);
      Sent(got);
      dataEnd_ = clock_.End();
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
  if (drained && untriggered_ && (mayHaveRunDry_ || profile_.triggerEveryTail)) Trigger();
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
    ledger_.NoteEnd(sent_ + got * widening_);
  }
  return got;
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
  const pa_usec_t hold = profile_.cushionUsec;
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
  guardTailed_ = false;
  // The server's next read starts where we write next, wherever that lies
  // on its periods.
  clock_.Dropped();
  trace_.Told(clock_, "D");
}

void PlaybackStream::Cork(bool cork) {
  corked_ = cork;
  Unref(pa_stream_cork(stream_, cork ? 1 : 0, nullptr, nullptr));
}

// The time model learns of every write; a new run by the clock means the
// server may have run dry meanwhile.
void PlaybackStream::Sent(std::size_t bytes) {
  const pa_usec_t now = pa_rtclock_now();
  const bool newRun = clock_.Sent(sent_, bytes, now);
  if (newRun) mayHaveRunDry_ = true;
  trace_.Told(clock_, "S %llu %zu %llu %d", static_cast<unsigned long long>(sent_), bytes,
              static_cast<unsigned long long>(now), newRun ? 1 : 0);
  sent_ += bytes;
}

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
