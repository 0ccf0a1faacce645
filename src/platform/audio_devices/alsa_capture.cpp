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
    ++changes_;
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
    lastReadAt_ = Now();
    unread_ = 0;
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
  ++changes_;
  running_ = false;
  snd_pcm_drop(pcm_);
  snd_pcm_prepare(pcm_);
  return MMSYSERR_NOERROR;
}

// An overrun (or a suspend) is lost where it happened: before whatever is
// read after it. False when the device did not come back.
bool Stream::Overrun(long err) {
  // The device's own account of when it stopped, before recovery moves it;
  // the time that recovery takes (a resume that waits) is part of the gap.
  const std::int64_t stopped = MicrosSinceTrigger();
  const std::int64_t recovering = Now();
  if (!Recover(err)) return false;
  // A resumed device runs on by itself; a prepared one starts again.
  if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) {
    const int started = snd_pcm_start(pcm_);
    if (started < 0) {
      Fail(started);
      return false;
    }
  }
  std::uint64_t gap = GapFrames(stopped > 0 ? stopped + Now() - recovering : 0);
  // What a resumed device still holds was recorded before the gap.
  const snd_pcm_sframes_t held = snd_pcm_avail_update(pcm_);
  if (held > 0) gap -= std::min(gap, static_cast<std::uint64_t>(held));
  const std::int64_t now = Now();
  pace_.Restart(now);
  lastReadAt_ = now;
  unread_ = 0;
  host_.Lost(FramesToBytes(gap));
  return true;
}

namespace {

// The error a call would meet in `state`; 0 for a stream that runs. Some
// devices tell a suspend or their end only there: what they hold reads on.
long StateError(snd_pcm_state_t state) {
  switch (state) {
    case SND_PCM_STATE_XRUN: return -EPIPE;
    case SND_PCM_STATE_SUSPENDED: return -ESTRPIPE;
    case SND_PCM_STATE_DISCONNECTED: return -ENODEV;
    default: return 0;
  }
}

}  // namespace

void Stream::ReadAvailable() {
  while (running_ && !dead_) {
    const std::int64_t askedAt = Now();
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
    long err = avail < 0 ? avail : 0;
    const std::int64_t allowed = pace_.Allowed(askedAt);
    const std::int64_t frames =
        err ? 0 : std::min<std::int64_t>({avail, allowed, static_cast<std::int64_t>(bufferFrames_)});
    // A device with nothing to read may be one that stopped.
    if (!err && frames <= 0) err = StateError(snd_pcm_state(pcm_));
    snd_pcm_sframes_t got = 0;
    if (!err && frames > 0) {
      got = snd_pcm_readi(pcm_, scratch_.data(), static_cast<snd_pcm_uframes_t>(frames));
      if (got < 0) err = got;
    }
    if (err) {
      if (err == -EPIPE || err == -ESTRPIPE) {
        if (Overrun(err)) continue;
        return;
      }
      Recover(err);
      return;
    }
    lastReadAt_ = askedAt;
    unread_ = static_cast<std::uint64_t>(avail - got);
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
