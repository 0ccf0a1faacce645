// What both directions share: connecting, the period, and a stream that
// dies.
#include "pipewire_stream.h"

#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "../audio_format.h"

namespace platform::audio::pipewire {

Stream::Stream(Connection& connection, std::shared_ptr<Session> session, Direction direction,
               const WAVEFORMATEXTENSIBLE& format, StreamHost& host)
    : connection_(connection),
      session_(std::move(session)),
      direction_(direction),
      host_(host),
      frameBytes_(format.Format.nBlockAlign),
      rate_(format.Format.nSamplesPerSec),
      silence_(SilenceByte(format)),
      gaps_(format.Format.nSamplesPerSec) {}

Stream::~Stream() {
  LoopLock lock(connection_.Loop());
  // Set first, so that OnStateChanged and OnIdle ignore anything that arrives during the teardown.
  closing_ = true;
  session_->Unlisten(this);
  if (stream_) {
    spa_hook_remove(&listener_);
    // Returns once the data thread is out of the process callback for good.
    pw_stream_destroy(stream_);
  }
  // Only now: the data thread may have signalled it until the line above.
  if (idleEvent_) pw_loop_destroy_source(pw_thread_loop_get_loop(connection_.Loop()), idleEvent_);
  session_.reset();  // the last stream of a dead session ends it, under the lock
}

// Called with the loop's lock held, which WaitFor() and the session's listener list both need. On
// failure the half-made stream is left to the destructor.
MMRESULT Stream::Open(const Device* device, const spa_audio_info_raw& info, std::string& whyNot) {
  const bool input = direction_ == Direction::Input;
  // 20 ms until the first header tells the size the program works in.
  periodFrames_ = std::max<std::uint32_t>(1, rate_ / 50);
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                           input ? "Capture" : "Playback", PW_KEY_MEDIA_ROLE, "Music",
                                           PW_KEY_APP_NAME, "orvanta", PW_KEY_NODE_NAME,
                                           input ? "orvanta-record" : "orvanta-playback", nullptr);
  // At 48000 Hz the period is 48000 / 50 = 960 frames, asked for as "960/48000".
  pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", periodFrames_, rate_);
  // The graph runs at our rate where the server allows it: unresampled, the
  // bytes pass unchanged, and without a resampler's delay.
  pw_properties_setf(props, PW_KEY_NODE_RATE, "1/%u", rate_);
  if (device) {
    // A numbered device: the stream fails with it rather than move.
    pinned_ = true;
    deviceName_ = device->name;
    // NodeRemoved() compares against this id, as a removal does not carry the name.
    nodeId_ = device->nodeId;
    pw_properties_set(props, PW_KEY_TARGET_OBJECT, device->node.c_str());
    pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
    // A monitor is not a node of its own: the target is the sink, and this property asks for what
    // the sink plays.
    if (device->monitor) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  }
  stream_ = pw_stream_new(session_->Core(), input ? "orvanta record" : "orvanta playback", props);
  if (!stream_) return whyNot = "cannot make a stream", MMSYSERR_NOMEM;
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = OnStateChanged;
    e.process = OnProcess;
    return e;
  }();
  pw_stream_add_listener(stream_, &listener_, &events, this);
  // Made before connecting, because the data thread may use it as soon as the stream runs. If it
  // cannot be made, NoteIdle() asks for no pause and the stream simply keeps running.
  if (!input) idleEvent_ = pw_loop_add_event(pw_thread_loop_get_loop(connection_.Loop()), OnIdle, this);
  // The format is built inside this buffer and params points into it, so it must last until
  // pw_stream_connect returns.
  std::uint8_t pod[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod, sizeof pod);
  spa_audio_info_raw raw = info;
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &raw)};
  // Capture waits, inactive, for the service to start it.
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                            PW_STREAM_FLAG_RT_PROCESS | (input ? PW_STREAM_FLAG_INACTIVE : 0));
  active_ = !input;
  // Listening starts before connecting: a server that dies meanwhile sets failed_ and ends the
  // wait below at once instead of at the deadline.
  session_->Listen(this);
  if (const int err = pw_stream_connect(stream_, input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY, flags,
                                        params, 1);
      err < 0)
    return whyNot = std::string("cannot connect a stream: ") + spa_strerror(err), MMSYSERR_ERROR;
  const bool settled = connection_.WaitFor([this] {
    const pw_stream_state state = pw_stream_get_state(stream_, nullptr);
    return failed_ || state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING;
  });
  if (!settled || failed_) {
    const char* error = nullptr;
    pw_stream_get_state(stream_, &error);
    whyNot = failed_ ? std::string("it refused the stream") + (error ? std::string(" (") + error + ")" : "")
                     : "the server did not make the stream in time";
    return MMSYSERR_ERROR;
  }
  // Until this is set, Fail() records a failure without telling the host, which learns of it from
  // the returned code and whyNot instead.
  opened_ = true;
  return MMSYSERR_NOERROR;
}

void Stream::OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* self = static_cast<Stream*>(data);
  // Wakes the wait in Open() on any change of state. The loop's thread holds the lock until this
  // callback returns, so the waiter already sees a failure recorded below.
  self->connection_.Signal();
  if (self->closing_) return;
  if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) return;
  const bool serverGone = self->session_->Dead();
  std::string why = serverGone ? "the PipeWire server went away" : "the PipeWire device went away";
  if (error && *error) why += std::string(" (") + error + ")";
  self->Fail(why, serverGone ? FailureKind::ServerGone : FailureKind::DeviceGone);
}

void Stream::ServerGone() { Fail("the PipeWire server went away", FailureKind::ServerGone); }

// An unpinned stream ignores the loss of a node, since it is not tied to one.
void Stream::NodeRemoved(std::uint32_t id) {
  if (pinned_ && id == nodeId_) Fail("the PipeWire device '" + deviceName_ + "' went away", FailureKind::DeviceGone);
}

void Stream::DefaultMoved(bool output) {
  // The session manager moves a stream on the default with it.
  if (!pinned_ && opened_ && !failed_ && output == (direction_ == Direction::Output)) host_.Moved();
}

// The first cause wins. A dying server reaches a stream through ServerGone() and perhaps again as
// a state change; the host is told once.
void Stream::Fail(const std::string& why, FailureKind kind) {
  if (failed_) return;
  failed_ = true;
  // failed_ belongs to the loop's lock, which the data thread does not take; this atomic is what
  // Playback() reads to stop calling the host.
  dead_.store(true, std::memory_order_relaxed);
  if (opened_) host_.Failed(why, kind);
}

void Stream::OnProcess(void* data) {
  auto* self = static_cast<Stream*>(data);
  if (self->direction_ == Direction::Input) self->Capture();
  else self->Playback();
}

// Runs OnInvoke between process cycles and waits for it to finish. That is why the fields both
// sides use, such as gap_ and idleBytes_, need no lock, and why `op` may live on this stack.
void Stream::OnDataThread(Op op) {
  pw_loop* loop = pw_data_loop_get_loop(pw_context_get_data_loop(connection_.Context()));
  pw_loop_invoke(loop, OnInvoke, 0, &op, sizeof op, true, this);
}

int Stream::OnInvoke(spa_loop*, bool, std::uint32_t, const void* data, std::size_t, void* user) {
  auto* self = static_cast<Stream*>(user);
  switch (*static_cast<const Op*>(data)) {
    case Op::Run:
      self->running_ = true;
      self->gaps_.Restart();
      break;
    case Op::Halt: self->running_ = false; break;
    case Op::Resume:
      // The pause was silence: an underrun once a header plays, as a gap
      // the graph had carried would have been.
      if (self->hasPlayed_) self->gap_ += self->pausedSilence_;
      // The idle count starts over, so another pause needs a full stretch of silence again.
      self->idleBytes_ = 0;
      self->pauseAsked_ = false;
      break;
    case Op::Flush:
      // Everything handed out counts as heard: the host gave its headers back.
      self->marks_.Reset(self->written_, self->handed_);
      // Silence after a flush is no underrun: the gap is counted only once something has played
      // again.
      self->hasPlayed_ = false;
      self->gap_ = 0;
      break;
  }
  return 0;
}

void Stream::AskPeriod() {
  if (periodAsked_) return;
  const long long header = host_.BytesToNextHeader();
  if (header <= 0) return;
  periodAsked_ = true;
  auto frames = static_cast<std::uint32_t>(std::max<long long>(1, header / static_cast<long long>(frameBytes_)));
  // A recording asks for no shorter period than kLeastCapturePeriodMicros:
  // a period holding several buffers hands them over together, while a
  // graph driven faster for a recording's sake misses cycles on a busy
  // machine, and each is lost.
  if (direction_ == Direction::Input)
    frames = std::max<std::uint32_t>(frames, static_cast<std::uint32_t>(std::uint64_t{rate_} * kLeastCapturePeriodMicros / 1000000));
  if (frames == periodFrames_) return;
  periodFrames_ = frames;
  char latency[32];
  std::snprintf(latency, sizeof latency, "%u/%u", frames, rate_);
  const spa_dict_item items[] = {SPA_DICT_ITEM_INIT(PW_KEY_NODE_LATENCY, latency)};
  const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
  LoopLock lock(connection_.Loop());
  if (!failed_) pw_stream_update_properties(stream_, &dict);
}

void Stream::Wake() {
  AskPeriod();
  if (direction_ != Direction::Output) return;
  // Counted before taking the lock, which settles the race with OnIdle(). If OnIdle() runs first,
  // pausedAt_ is set and the stream is resumed below; if this runs first, the count no longer
  // matches wakesAtIdle_ and OnIdle() does not pause.
  wakes_.fetch_add(1);
  LoopLock lock(connection_.Loop());
  if (!pausedAt_ || failed_) return;
  const auto micros = std::max<std::int64_t>(0, NowMicros() - pausedAt_);
  // A pause of 250 ms at 48000 Hz and 4 bytes a frame is 12000 frames, or 48000 bytes. Multiplying
  // by the frame size last keeps the result to whole frames.
  pausedSilence_ = static_cast<std::uint64_t>(micros) * rate_ / 1000000 * frameBytes_;
  pausedAt_ = 0;
  // Before the stream is made active, so the first cycle already finds the gap and idle counters
  // set.
  OnDataThread(Op::Resume);
  pw_stream_set_active(stream_, true);
}

// Runs on the loop's thread after NoteIdle() signals from the data thread, which leaves the
// pausing to this side.
void Stream::OnIdle(void* data, std::uint64_t) {
  auto* self = static_cast<Stream*>(data);
  if (self->closing_ || self->failed_ || self->pausedAt_) return;
  if (self->wakes_.load() != self->wakesAtIdle_.load()) return;  // a header came: it plays
  if (pw_stream_set_active(self->stream_, false) < 0) return;
  // Zero means "not paused", so the time is kept at 1 or more.
  self->pausedAt_ = std::max<std::int64_t>(1, NowMicros());
}

// A steady clock, so a change of the system time cannot distort the length of a pause.
std::int64_t Stream::NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A pinned stream keeps the name it was opened with. Otherwise this is the default of the moment,
// which may differ from one call to the next and is empty while none is known.
std::string Stream::DeviceName() {
  if (pinned_) return deviceName_;
  LoopLock lock(connection_.Loop());
  const Devices devices = session_->List();
  return direction_ == Direction::Input ? devices.defaultSource : devices.defaultSink;
}

}  // namespace platform::audio::pipewire
