// Recording: between Start and Stop the thread reads what the device
// recorded and hands it to the host. An overrun is lost where it happened.
#include <algorithm>

#include "alsa_stream.h"

namespace platform::audio::alsa {

MMRESULT Stream::Start() {
  if (direction_ != Direction::Input) return MMSYSERR_NOERROR;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (dead_) return MMSYSERR_ERROR;
    if (running_) return MMSYSERR_NOERROR;
    if (snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED) {
      snd_pcm_drop(pcm_);
      snd_pcm_prepare(pcm_);
    }
    const int err = snd_pcm_start(pcm_);
    if (err < 0) {
      if (DeviceGoneError(err)) Fail(err);
      return MMSYSERR_ERROR;
    }
    running_ = true;
    pace_.Restart(Now());
  }
  Poke();
  return MMSYSERR_NOERROR;
}

MMRESULT Stream::Stop() {
  if (direction_ != Direction::Input) return MMSYSERR_NOERROR;
  std::lock_guard<std::mutex> g(lock_);
  if (!running_) return MMSYSERR_NOERROR;
  // What was recorded before the stop belongs in the buffer that comes back now.
  ReadAvailable();
  running_ = false;
  snd_pcm_drop(pcm_);
  snd_pcm_prepare(pcm_);
  return MMSYSERR_NOERROR;
}

// An overrun (or a suspend) is lost where it happened: before whatever is
// read after it. False when the device did not come back.
bool Stream::Overrun(long err) {
  const std::uint64_t gap = GapFrames();
  if (!Recover(err)) return false;
  const int started = snd_pcm_start(pcm_);
  if (started < 0) {
    Fail(started);
    return false;
  }
  pace_.Restart(Now());
  host_.Lost(FramesToBytes(gap));
  return true;
}

void Stream::ReadAvailable() {
  while (running_ && !dead_) {
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
    if (avail < 0) {
      if (avail == -EPIPE || avail == -ESTRPIPE) {
        if (Overrun(avail)) continue;
        return;
      }
      Recover(avail);
      return;
    }
    const std::int64_t allowed = pace_.Allowed(Now());
    const std::int64_t frames = std::min<std::int64_t>({avail, allowed, static_cast<std::int64_t>(bufferFrames_)});
    if (frames <= 0) return;
    const snd_pcm_sframes_t got = snd_pcm_readi(pcm_, scratch_.data(), static_cast<snd_pcm_uframes_t>(frames));
    if (got < 0) {
      if (got == -EPIPE || got == -ESTRPIPE) {
        if (Overrun(got)) continue;
        return;
      }
      Recover(got);
      return;
    }
    if (got == 0) return;
    pace_.done += static_cast<std::uint64_t>(got);
    order_.FromDevice(scratch_.data(), static_cast<std::size_t>(got));
    host_.Captured(scratch_.data(), FramesToBytes(static_cast<std::uint64_t>(got)));
  }
}

Stream::Wait Stream::CaptureStep() {
  if (dead_ || !running_) return {};
  ReadAvailable();
  if (dead_ || !running_) return {};
  const std::int64_t now = Now();
  if (pace_.Allowed(now) < static_cast<std::int64_t>(periodFrames_))
    return {false, pace_.WaitMs(now, static_cast<std::int64_t>(periodFrames_))};
  // A device that stalls is looked at again after a buffer's time.
  return {true, static_cast<int>(bufferFrames_ * 1000 / rate_ + 1)};
}

}  // namespace platform::audio::alsa
