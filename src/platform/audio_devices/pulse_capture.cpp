// Recording: the server sends small fragments, each handed to the service as
// it arrives, so that a header fills (and its notification goes out) soon
// after its last byte was recorded.
#include "pulse_stream.h"

namespace platform::audio::pulse {

namespace {

// Short fragments keep the delay from device to notification low.
constexpr pa_usec_t kFragmentUsec = 10 * PA_USEC_PER_MSEC;

}  // namespace

CaptureStream::~CaptureStream() {
  LoopLock lock(connection_.Loop());
  Detach();
}

MMRESULT CaptureStream::Open(pa_context* context, const StreamRequest& request) {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(Bytes(kFragmentUsec));
  // Corked until the service starts recording.
  MMRESULT result = Connect(context, Direction::Input, request, attr,
                            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED));
  if (result == MMSYSERR_NOERROR) pa_stream_set_read_callback(stream_, OnRead, this);
  return result;
}

MMRESULT CaptureStream::Cork(bool cork) {
  LoopLock lock(connection_.Loop());
  if (!Live()) return MMSYSERR_ERROR;
  running_ = !cork;
  pa_operation* op = pa_stream_cork(stream_, cork ? 1 : 0, nullptr, nullptr);
  if (!op) return MMSYSERR_ERROR;
  pa_operation_unref(op);
  return MMSYSERR_NOERROR;
}

MMRESULT CaptureStream::Start() { return Cork(false); }
MMRESULT CaptureStream::Stop() { return Cork(true); }

void CaptureStream::OnRead(pa_stream* stream, std::size_t, void* userdata) {
  auto* self = static_cast<CaptureStream*>(userdata);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    // A hole is data lost on the way: counted, not recorded. What arrives
    // after a stop is dropped.
    if (self->running_) {
      if (data)
        self->host_.Captured(static_cast<const std::uint8_t*>(data), bytes);
      else
        self->host_.Lost(bytes);
    }
    pa_stream_drop(stream);
  }
}

}  // namespace platform::audio::pulse
