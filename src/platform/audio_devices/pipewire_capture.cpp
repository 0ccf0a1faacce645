// Recording: the stream is active between Start and Stop, and each buffer
// the graph fills goes to the host as it comes (one period of the size of
// the program's buffers, so each delivery fills one).
#include <algorithm>
#include <array>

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

// Data thread. A buffer the graph marks corrupted is lost where it
// happened, and so are the cycles the graph ran without us (a data thread
// that came late): the clock passed them and their data never came.
void Stream::Capture() {
  std::array<pw_buffer*, kMostBuffers> buffers;
  std::size_t count = 0;
  std::uint64_t frames = 0;
  std::uint32_t current = 0;
  while (count < buffers.size()) {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (!b) break;
    buffers[count++] = b;
    current = static_cast<std::uint32_t>(ChunkBytes(b) / frameBytes_);
    frames += current;
  }
  const bool live = running_ && !dead_.load(std::memory_order_relaxed);
  if (live && count > 0) {
    pw_time time{};
    if (pw_stream_get_time_n(stream_, &time, sizeof time) >= 0 && time.rate.num == 1) {
      const std::uint64_t missed = gaps_.Cycle(time.ticks, time.rate.denom, time.now, frames, current);
      if (missed > 0) host_.Lost(static_cast<std::size_t>(missed * frameBytes_));
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    pw_buffer* b = buffers[i];
    const std::size_t size = ChunkBytes(b);
    if (live && size > 0) {
      const spa_data& d = b->buffer->datas[0];
      if (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) host_.Lost(size);
      else host_.Captured(static_cast<const std::uint8_t*>(d.data) + std::min(d.chunk->offset, d.maxsize), size);
    }
    pw_stream_queue_buffer(stream_, b);
  }
}

// Whole frames of a buffer's first data, within its memory.
std::size_t Stream::ChunkBytes(const pw_buffer* b) const {
  const spa_buffer* buffer = b->buffer;
  if (buffer->n_datas == 0) return 0;
  const spa_data& d = buffer->datas[0];
  if (!d.data || !d.chunk) return 0;
  const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
  const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
  return size - size % frameBytes_;
}

}  // namespace platform::audio::pipewire
