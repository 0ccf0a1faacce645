// Playback: each cycle the graph asks for a period; the queued headers fill
// it and silence the rest. What was heard follows from the stream's own
// time: the bytes written, less those still queued in the stream and on
// their way to the device.
#include <algorithm>
#include <cstring>

#include "pipewire_stream.h"

namespace platform::audio::pipewire {

void Stream::Flush() {
  if (direction_ != Direction::Output) return;
  LoopLock lock(connection_.Loop());
  if (!stream_ || failed_) return;
  pw_stream_flush(stream_, false);
  OnDataThread(Op::Flush);
}

// Data thread.
void Stream::Playback() {
  pw_buffer* b = pw_stream_dequeue_buffer(stream_);
  if (!b) return;
  spa_buffer* buffer = b->buffer;
  if (buffer->n_datas == 0 || !buffer->datas[0].data || !buffer->datas[0].chunk) {
    pw_stream_queue_buffer(stream_, b);
    return;
  }
  spa_data& d = buffer->datas[0];
  std::uint64_t frames = d.maxsize / frameBytes_;
  // What the graph asks for this cycle (0 when it does not say: a buffer).
  if (b->requested) frames = std::min<std::uint64_t>(frames, b->requested);
  const std::size_t bytes = static_cast<std::size_t>(frames * frameBytes_);
  auto* out = static_cast<std::uint8_t*>(d.data);
  const bool live = !dead_.load(std::memory_order_relaxed);
  const std::size_t got = live ? host_.Render(out, bytes) : 0;
  if (got < bytes) std::memset(out + got, silence_, bytes - got);
  handed_ += got;
  // A gap after playing is an underrun, told when the next header plays.
  if (got > 0) {
    if (gap_ > 0 && live) host_.Underrun(gap_);
    gap_ = 0;
    hasPlayed_ = true;
  }
  if (got < bytes && hasPlayed_) gap_ += bytes - got;
  written_ += bytes;
  marks_.Wrote(written_, handed_);
  d.chunk->offset = 0;
  d.chunk->stride = static_cast<std::int32_t>(frameBytes_);
  d.chunk->size = static_cast<std::uint32_t>(bytes);
  pw_stream_queue_buffer(stream_, b);
  if (live) ReportHeard(bytes);
  if (live) NoteIdle(got > 0 ? 0 : bytes);
}

void Stream::NoteIdle(std::size_t cycleBytes) {
  if (cycleBytes == 0) {
    idleBytes_ = 0;
    pauseAsked_ = false;
    return;
  }
  idleBytes_ += cycleBytes;
  // Idle long enough, and every byte of the service's told heard: nothing
  // is lost by a pause.
  const std::uint64_t limit = std::uint64_t{rate_} * kIdleMillis / 1000 * frameBytes_;
  if (pauseAsked_ || idleBytes_ < limit || reported_ != handed_ || !idleEvent_) return;
  pauseAsked_ = true;
  wakesAtIdle_.store(wakes_.load());
  pw_loop_signal_event(pw_thread_loop_get_loop(connection_.Loop()), idleEvent_);
}

void Stream::ReportHeard(std::size_t cycleBytes) {
  pw_time time{};
  if (pw_stream_get_time_n(stream_, &time, sizeof time) < 0 || time.rate.denom == 0) return;
  // The delay to the device is in the graph's ticks; the resampler's in ours.
  const std::int64_t delayFrames =
      std::max<std::int64_t>(time.delay, 0) * time.rate.num * rate_ / time.rate.denom +
      static_cast<std::int64_t>(time.buffered);
  // The cycle just written counts as on its way too: the graph's delay is
  // from the cycle's start, and a block must never come back before it
  // could have been heard.
  const std::uint64_t onTheWay =
      time.queued + cycleBytes + static_cast<std::uint64_t>(delayFrames) * frameBytes_;
  const std::uint64_t heard = written_ > onTheWay ? written_ - onTheWay : 0;
  const std::uint64_t played = marks_.HandedBefore(heard);
  if (played <= reported_) return;
  reported_ = played;
  host_.Played(played);
}

}  // namespace platform::audio::pipewire
