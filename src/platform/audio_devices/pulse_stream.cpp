/*
 * Takes a stream from connection to release and carries events between the service and the
 * server's loop. Connect blocks until the stream is ready or has failed, and only after success
 * does OnState pass later failures on to the host. Poke wakes the loop through an eventfd, whose
 * handler runs the derived class's OnPoke there. Detach undoes both parts and must come before the
 * object goes, since the callbacks hold a bare pointer to it.
 */
#include "pulse_stream.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace platform::audio::pulse {

namespace {

MMRESULT ResultFor(int error) {
  switch (error) {
    case PA_ERR_NOENTITY: return MMSYSERR_BADDEVICEID;
    case PA_ERR_INVALID:
    case PA_ERR_NOTSUPPORTED: return WAVERR_BADFORMAT;
    case PA_ERR_BUSY: return MMSYSERR_ALLOCATED;
    default: return MMSYSERR_ERROR;
  }
}

}  // namespace

StreamBase::StreamBase(Connection& connection, StreamHost& host, const pa_sample_spec& spec)
    : connection_(connection), host_(host), spec_(spec) {}

// On failure stream_ is null again, so a derived class sets its own callbacks only after success.
MMRESULT StreamBase::Connect(pa_context* context, Direction direction, const StreamRequest& request,
                             const pa_buffer_attr& attr, pa_stream_flags_t flags) {
  deviceName_ = request.device ? request.device : "the default device";
  stream_ = pa_stream_new(context, direction == Direction::Input ? "orvanta capture" : "orvanta playback",
                          &spec_, &request.map);
  if (!stream_) return ResultFor(pa_context_errno(context));
  pa_stream_set_state_callback(stream_, OnState, this);
  if (request.pinned) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
  int status = direction == Direction::Input
                   ? pa_stream_connect_record(stream_, request.device, &attr, flags)
                   : pa_stream_connect_playback(stream_, request.device, &attr, flags, nullptr, nullptr);
  // The wait also ends on a failed or terminated stream, so the state is read once more to tell
  // which it was.
  pa_stream* stream = stream_;
  bool ready = status == 0 && connection_.WaitFor([stream] {
    pa_stream_state_t state = pa_stream_get_state(stream);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  }) && pa_stream_get_state(stream) == PA_STREAM_READY;
  if (ready) {
    ready_ = true;
    return MMSYSERR_NOERROR;
  }
  // Read before Detach, whose calls on the same context could change its last error.
  MMRESULT result = ResultFor(pa_context_errno(context));
  Detach();
  return result;
}

void StreamBase::ListenForPokes() {
  pokeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (pokeFd_ < 0) return;  // Poke then takes the lock and runs OnPoke itself
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_.Loop());
  pokeEvent_ = api->io_new(api, pokeFd_, PA_IO_EVENT_INPUT, OnPokeEvent, this);
  // Without an event nobody would read the eventfd, so it is closed and Poke takes the locked
  // path.
  if (!pokeEvent_) {
    close(pokeFd_);
    pokeFd_ = -1;
  }
}

// Pokes add up in the counter until the loop reads it: three in quick succession can end in a
// single OnPoke, which therefore has to handle everything queued, not one header.
void StreamBase::Poke() {
  if (pokeEvent_) {
    const std::uint64_t one = 1;
    // Only a full counter refuses, and then a poke is pending anyway.
    [[maybe_unused]] const ssize_t wrote = write(pokeFd_, &one, sizeof one);
    return;
  }
  LoopLock lock(connection_.Loop());
  if (Live()) OnPoke();
}

void StreamBase::OnPokeEvent(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
  std::uint64_t count = 0;
  // The read sets the counter back to zero; otherwise the descriptor stays readable and the loop
  // would call this again without end.
  [[maybe_unused]] const ssize_t got = read(fd, &count, sizeof count);
  auto* self = static_cast<StreamBase*>(userdata);
  if (self->Live()) self->OnPoke();
}

// Works on a half-built stream and may run twice, as each handle is cleared once released. The
// event goes before its descriptor is closed, so the loop never polls a closed one.
void StreamBase::Detach() {
  if (pokeEvent_) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_.Loop());
    api->io_free(pokeEvent_);
    pokeEvent_ = nullptr;
  }
  if (pokeFd_ >= 0) close(pokeFd_);
  pokeFd_ = -1;
  if (!stream_) return;
  // Every callback, whether this stream set it or not: an event already on
  // its way must find none that leads to this object once it is freed.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
  pa_stream_set_started_callback(stream_, nullptr, nullptr);
  pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
  pa_stream_set_event_callback(stream_, nullptr, nullptr);
  pa_stream_set_buffer_attr_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

// Only the first failure reaches the host, after OnFailed has let the derived class stop its
// timers.
void StreamBase::Fail(const std::string& why, FailureKind kind) {
  if (failed_) return;
  failed_ = true;
  OnFailed();
  host_.Failed(why, kind);
}

std::string StreamBase::DeviceName() {
  LoopLock lock(connection_.Loop());
  const char* name = Live() ? pa_stream_get_device_name(stream_) : nullptr;
  // Copied while the lock is held, because the name belongs to the stream.
  return name ? name : "";
}

void StreamBase::OnMovedTell(pa_stream*, void* userdata) {
  // The pointer must have been a StreamBase* when it became void*, hence the cast in
  // PlaybackStream::OnMoved.
  auto* self = static_cast<StreamBase*>(userdata);
  if (self->Live()) self->host_.Moved();
}

void StreamBase::OnState(pa_stream* stream, void* userdata) {
  auto* self = static_cast<StreamBase*>(userdata);
  pa_stream_state_t state = pa_stream_get_state(stream);
  // Before the open has answered, the open itself reports the failure.
  if (self->ready_ && !PA_STREAM_IS_GOOD(state)) {
    pa_context* context = pa_stream_get_context(stream);
    int error = context ? pa_context_errno(context) : PA_ERR_UNKNOWN;
    // The context's error is shared by its streams and the last failed call,
    // so it alone cannot tell; a connection still up means the device went.
    const bool serverUp = context && PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
    // With the context still up, any error counts as a lost device; with it down, only
    // PA_ERR_KILLED does, and the rest means the server went.
    const bool deviceGone = serverUp || error == PA_ERR_KILLED;
    const std::string why = deviceGone ? "the sound device '" + self->deviceName_ + "' went away" : "lost the sound server";
    self->Fail(why + " (" + pa_strerror(error) + ")", deviceGone ? FailureKind::DeviceGone : FailureKind::ServerGone);
  }
  // Signalled on every change, good or bad, so that the wait in Connect checks the state again.
  self->connection_.Signal();
}

}  // namespace platform::audio::pulse
