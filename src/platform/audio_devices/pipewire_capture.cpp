// Recording: the stream is active between Start and Stop, and each buffer
// the graph fills goes to the host as it comes (one period of the size of
// the program's buffers, so each delivery fills one).
#include <algorithm>

#include "pipewire_stream.h"

namespace platform::audio::pipewire {

MMRESULT Stream::Start() {
  if (direction_ != Direction::Input) return MMSYSERR_NOERROR;
  AskPeriod();
  LoopLock lock(connection_.Loop());
  if (failed_) return MMSYSERR_ERROR;
  OnDataThread(Op::Run);
  if (!active_ && pw_stream_set_active(stream_, true) < 0) return MMSYSERR_ERROR;
  active_ = true;
  return MMSYSERR_NOERROR;
}

MMRESULT Stream::Stop() {
  if (direction_ != Direction::Input) return MMSYSERR_NOERROR;
  LoopLock lock(connection_.Loop());
  if (active_ && !failed_) pw_stream_set_active(stream_, false);
  active_ = false;
  // Over on the data thread when this returns: nothing more reaches the host.
  OnDataThread(Op::Halt);
  return MMSYSERR_NOERROR;
}

// Data thread. A buffer the graph marks corrupted is lost where it happened.
void Stream::Capture() {
  while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
    spa_buffer* buffer = b->buffer;
    if (running_ && !dead_.load(std::memory_order_relaxed) && buffer->n_datas > 0) {
      const spa_data& d = buffer->datas[0];
      if (d.data && d.chunk) {
        const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
        size -= static_cast<std::uint32_t>(size % frameBytes_);
        if (size > 0 && (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) host_.Lost(size);
        else if (size > 0) host_.Captured(static_cast<const std::uint8_t*>(d.data) + offset, size);
      }
    }
    pw_stream_queue_buffer(stream_, b);
  }
}

}  // namespace platform::audio::pipewire
