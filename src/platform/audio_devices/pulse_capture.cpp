// Recording: the server sends fragments, each handed to the service as it
// arrives, so that a header fills (and its notification goes out) soon after
// its last byte was recorded.
//
// PulseAudio sends what its source produced each time it ran, whatever the
// fragment size; we ask for short fragments, which also asks the source to
// run that often. A whole-period server (PipeWire) collects exactly one
// fragment before it sends, so there fragments that end where the headers
// end cost no delay: the stream stays corked until the first header is
// queued, and then asks for fragments of a header (or of as many short
// headers as fill the shortest fragment), one delivery per buffer instead of
// one every 20 ms. Should a fragment ever end inside a header (bytes lost on
// the way, or a server that sends otherwise), it goes back to short ones.
//
// On PulseAudio, deliveries that cannot complete the header being filled
// stay with libpulse (a few at most) until one can, or the recording stops
// (see OnRead).
#include <pulse/rtclock.h>

#include <algorithm>

#include "pulse_stream.h"

namespace platform::audio::pulse {

namespace {

// Short fragments keep the delay from device to notification low; they are
// also the shortest we ask for, so that headers of a few bytes (3000 a
// second) cost no more deliveries than this. With latency adjustment
// PulseAudio runs the source at this latency, and a sink's monitor drives its
// sink at it: 20 ms is a desktop sink's usual pace, so the server does not
// run faster for us than for anyone else (10 ms doubled every wake-up in an
// echo, ours and the server's), and a sound card's source, which wakes well
// before its latency has passed, still hands a buffer's end over in time.
constexpr pa_usec_t kFragmentUsec = 20 * PA_USEC_PER_MSEC;
// The longest: well inside what the service keeps while no header is queued.
constexpr pa_usec_t kLongestFragmentUsec = 250 * PA_USEC_PER_MSEC;
// The most deliveries left with libpulse at once. Taken together, they
// wake the server once each; more at once would have it busy when the next
// delivery or an echo's block is due. (PulseAudio lends a connection 128
// blocks of its shared memory at a time, then copies instead.)
constexpr int kMostHeld = 8;
// Deliveries come at least every kLongestFragmentUsec; a pause of twice that
// means we did not run (a stopped process, a starved thread), and the server
// kept what came meanwhile. Of that backlog we keep what a sound card's
// buffer would have held, about a second (as the service's own buffer), so
// that a program that was stopped for a while is not that much late for good.
constexpr pa_usec_t kPauseUsec = 2 * kLongestFragmentUsec;
constexpr pa_usec_t kKeptBacklogUsec = PA_USEC_PER_SEC;

}  // namespace

CaptureStream::~CaptureStream() {
  LoopLock lock(connection_.Loop());
  if (backlogOp_) {
    pa_operation_cancel(backlogOp_);
    pa_operation_unref(backlogOp_);
    backlogOp_ = nullptr;
  }
  if (mayHold_) connection_.Unlisten(this);
  Detach();
}

MMRESULT CaptureStream::Open(pa_context* context, const StreamRequest& request) {
  wholePeriods_ = connection_.WholePeriodServer();
  fragment_ = ShortFragment();
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(fragment_);
  // Corked until the service starts recording.
  MMRESULT result = Connect(context, Direction::Input, request, attr,
                            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED));
  if (result != MMSYSERR_NOERROR) return result;
  pa_stream_set_read_callback(stream_, OnRead, this);
  pa_stream_set_moved_callback(stream_, OnMovedTell, static_cast<StreamBase*>(this));
  // Whole-period servers hand over a fragment per header, or a few.
  mayHold_ = !wholePeriods_;
  if (mayHold_) connection_.Listen(this);
  return result;
}

MMRESULT CaptureStream::Cork(bool cork) {
  LoopLock lock(connection_.Loop());
  if (!Live()) return MMSYSERR_ERROR;
  // What came before a stop belongs in the buffer that comes back now.
  if (cork && running_) TakeDeliveries();
  running_ = !cork;
  awaitingHeader_ = false;
  lastDelivery_ = 0;  // a stop is no pause of the server's
  skip_ = 0;
  if (!cork && wholePeriods_) {
    // Raised before the service is asked, so that a header queued from
    // another thread meanwhile finds it raised (Wake) or is seen here.
    awaitingHeader_ = true;
    const long long header = host_.BytesToNextHeader();
    if (header < 0) return MMSYSERR_NOERROR;
    awaitingHeader_ = false;
    AlignFragments(header);
  }
  pa_operation* op = pa_stream_cork(stream_, cork ? 1 : 0, nullptr, nullptr);
  if (!op) return MMSYSERR_ERROR;
  pa_operation_unref(op);
  return MMSYSERR_NOERROR;
}

MMRESULT CaptureStream::Start() { return Cork(false); }
MMRESULT CaptureStream::Stop() { return Cork(true); }

// Every queued header comes here; only the first after a start has
// anything to do, so the rest do not take the loop's lock (the loop thread
// would wake to wait for it).
void CaptureStream::Wake() {
  if (!awaitingHeader_) return;
  LoopLock lock(connection_.Loop());
  if (awaitingHeader_ && Live()) Cork(false);
}

// A fragment that is a whole number of headers, or a whole fraction of one,
// within the bounds above; none when the header is no whole number of frames.
void CaptureStream::AlignFragments(long long header) {
  const std::size_t frame = pa_frame_size(&spec_);
  const std::size_t shortest = ShortFragment();
  const std::size_t longest = Bytes(kLongestFragmentUsec);
  aligned_ = false;
  intoFragment_ = 0;
  std::size_t fragment = 0;
  const auto h = static_cast<std::size_t>(header);
  if (header > 0 && h % frame == 0) {
    if (h < shortest) {
      fragment = h * ((shortest + h - 1) / h);
    } else {
      for (std::size_t parts = 1; h / parts >= shortest; ++parts)
        if (h % parts == 0 && (h / parts) % frame == 0 && h / parts <= longest) {
          fragment = h / parts;
          break;
        }
    }
  }
  aligned_ = fragment != 0;
  header_ = h;
  SetFragment(aligned_ ? fragment : shortest);
}

void CaptureStream::SetFragment(std::size_t bytes) {
  if (bytes == fragment_) return;
  fragment_ = bytes;
  pa_buffer_attr attr;
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(bytes);
  if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) pa_operation_unref(op);
}

// After a delivery: it must end on a fragment's edge, and there a header
// must be just full (or none queued). Otherwise back to short fragments.
void CaptureStream::CheckAlignment() {
  if (!aligned_) return;
  const long long left = host_.BytesToNextHeader();
  const std::size_t unit = std::min(fragment_, header_);
  if (intoFragment_ % fragment_ == 0 && (left < 0 || static_cast<std::size_t>(left) % unit == 0)) {
    intoFragment_ = 0;
    return;
  }
  aligned_ = false;
  SetFragment(ShortFragment());
}

std::size_t CaptureStream::ShortFragment() const {
  const std::size_t frame = pa_frame_size(&spec_);
  return std::max(frame, Bytes(kFragmentUsec) / frame * frame);
}

// A delivery that cannot complete the buffer being filled stays with
// libpulse until one can, a few have been held, or the recording stops:
// taking one costs calls into libpulse and a message to the server for each
// block of shared memory given back (and the server's answer wakes us
// again), and at a 20 ms pace most deliveries of a 2048-byte buffer would
// change nothing that anyone sees. The buffer still comes back as soon as
// its last byte has arrived.
void CaptureStream::OnRead(pa_stream*, std::size_t readable, void* userdata) {
  auto* self = static_cast<CaptureStream*>(userdata);
  self->NoteDelivery();
  if (self->backlogOp_) return;  // taken when the server has said how much waits
  if (self->mayHold_ && self->running_ && self->held_ < kMostHeld) {
    const long long toFill = self->host_.BytesToNextHeader();
    if (toFill > 0 && readable < static_cast<std::size_t>(toFill)) {
      ++self->held_;
      return;
    }
  }
  self->TakeDeliveries();
}

// Once libpulse has failed the stream, what it held can no longer be read;
// a server's death is told first. (A device that goes away while the server
// stays fails the stream at once: what was held is lost then.)
void CaptureStream::ConnectionFailing() {
  if (running_ && stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) TakeDeliveries();
}

void CaptureStream::NoteDelivery() {
  if (!running_) return;
  const pa_usec_t now = pa_rtclock_now();
  const bool paused = lastDelivery_ != 0 && now - lastDelivery_ > kPauseUsec;
  lastDelivery_ = now;
  if (!paused || backlogOp_) return;
  backlogOp_ = pa_stream_update_timing_info(stream_, OnBacklog, this);
}

// The server's write index less our read index is what was recorded and
// not yet taken, in the server's queue and libpulse's (deliveries wait
// there until the answer has come, so that it counts them too).
void CaptureStream::OnBacklog(pa_stream* stream, int success, void* userdata) {
  auto* self = static_cast<CaptureStream*>(userdata);
  if (self->backlogOp_) pa_operation_unref(self->backlogOp_);
  self->backlogOp_ = nullptr;
  if (pa_stream_get_state(stream) != PA_STREAM_READY) return;
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  if (self->running_ && success && timing && !timing->read_index_corrupt && !timing->write_index_corrupt) {
    const std::int64_t backlog = timing->write_index - timing->read_index;
    const auto kept = static_cast<std::int64_t>(self->Bytes(kKeptBacklogUsec));
    const std::size_t frame = pa_frame_size(&self->spec_);
    if (backlog > kept) self->skip_ = static_cast<std::uint64_t>(backlog - kept) / frame * frame;
  }
  // Those left with libpulse while we asked (dropped if a stop came
  // meanwhile: a corked stream sends nothing more that would take them).
  self->TakeDeliveries();
}

void CaptureStream::TakeDeliveries() {
  held_ = 0;
  bool got = false;
  // Peek says when nothing is left: on a server that hands over data every
  // few milliseconds, a call fewer (each checks the process id, a system
  // call) is a good part of what a delivery costs.
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
    // A hole is data lost on the way: counted, not recorded. What arrives
    // after a stop is dropped.
    if (running_) {
      // The oldest of a backlog: a device would have overwritten it.
      const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes));
      skip_ -= dropped;
      if (!data || dropped > 0) host_.Lost(data ? dropped : bytes);
      if (data && dropped < bytes)
        host_.Captured(static_cast<const std::uint8_t*>(data) + dropped, bytes - dropped);
      intoFragment_ += bytes;
      got = true;
    }
    pa_stream_drop(stream_);
  }
  if (got) CheckAlignment();
}

}  // namespace platform::audio::pulse
