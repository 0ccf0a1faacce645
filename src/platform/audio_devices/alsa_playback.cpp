// Playback: the thread renders the queued headers into the device and
// tells the host what was heard by the device's delay.
//
// The device is started once it holds a period (or all that is queued, when
// less), and it stops when it has played everything (its buffer ran out,
// or the thread saw it empty; an xrun at the end is let be for the stop's
// grace first): it then waits, stopped, for the next header, so a device
// that writes what it plays (the file plugin) holds exactly the headers'
// bytes. When a header comes after the device ran dry, the time between
// is told as an underrun of that much silence; not at the start or after
// a flush.
#include <algorithm>

#include "alsa_stream.h"

namespace platform::audio::alsa {

void Stream::Flush() {
  std::lock_guard<std::mutex> g(lock_);
  if (dead_) return;
  ++changes_;
  // Everything handed out counts as heard: the host gave its headers back.
  pendingFrames_ = 0;
  snd_pcm_drop(pcm_);
  snd_pcm_prepare(pcm_);
  written_ = played_ = handed_;
  idle_ = true;
  hasPlayed_ = false;
  heardBy_ = 0;
  stopAt_ = 0;
  padFrames_ = 0;
  dryBy_ = 0;
  dryTold_ = false;
  tailOut_ = false;
  tailUntil_ = 0;
}

void Stream::RanDry(bool stopNow) {
  const std::int64_t now = Now();
  if (stopNow) {
    snd_pcm_drop(pcm_);
    snd_pcm_prepare(pcm_);
    stopAt_ = 0;
    padFrames_ = 0;
    played_ = written_;  // what the device held is played, or gone with it
    host_.Played(played_);
  } else {
    // Played out by its delay: stopped, and its last frames told heard,
    // once its silence has played too. A server's delay may leave out its
    // last cycle, and stopping drops what the device still holds.
    // The pad still to come is written meanwhile (PadTail).
    const std::int64_t pad = padsTail_ ? TailPadFrames() : 0;
    stopAt_ = now + std::max<std::int64_t>(kStopGraceMicros,
                                           (pad + 2 * static_cast<std::int64_t>(periodFrames_)) * 1000000 / rate_);
  }
  if (!idle_) dryAt_ = now;
  idle_ = true;
  heardBy_ = 0;
  dryBy_ = 0;
}

// Lock held: fills the scratch from the queued headers (as far as the
// device and the clock take); answers whether the queue ran out.
bool Stream::RenderQueued(std::int64_t now) {
  const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
  if (avail < 0) return false;  // the next step finds the xrun
  const std::int64_t frames =
      std::min<std::int64_t>({avail, pace_.Allowed(now), static_cast<std::int64_t>(bufferFrames_)});
  if (frames <= 0) return false;
  const std::size_t asked = FramesToBytes(static_cast<std::uint64_t>(frames));
  // Widened, our bytes go in the scratch's second half and spread over the
  // whole of it from the front: each 16-bit sample is written at or before
  // the byte it comes from.
  std::uint8_t* ours = scratch_.data() + (widened_ ? scratch_.size() / 2 : 0);
  const std::size_t got = host_.Render(ours, asked);
  if (got > 0) tailOut_ = false;
  order_.ToDevice(ours, got / frameBytes_);
  if (widened_) {
    for (std::size_t i = 0; i < got; ++i) {
      const std::uint8_t high = ours[i] ^ 0x80;  // unsigned 8-bit to signed
      scratch_[2 * i] = 0;
      scratch_[2 * i + 1] = high;
    }
  }
  handed_ += got;
  pendingAt_ = 0;
  pendingFrames_ = got / frameBytes_;
  return got < asked;
}

// Lock held: writes the scratch; false after an error.
bool Stream::WritePending() {
  while (pendingFrames_ > 0) {
    const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, scratch_.data() + pendingAt_, pendingFrames_);
    if (n == -EAGAIN || n == 0) return true;  // full
    if (n < 0) {
      // An xrun or a suspend: the next step finds it in the state.
      if (n != -EPIPE && n != -ESTRPIPE) Recover(n);
      return false;
    }
    pendingAt_ += DeviceBytes(static_cast<std::uint64_t>(n));
    pendingFrames_ -= static_cast<std::size_t>(n);
    written_ += FramesToBytes(static_cast<std::uint64_t>(n));
    lastWriteAt_ = Now();
    dryTold_ = false;
    pace_.done += static_cast<std::uint64_t>(n);
    heardBy_ = 0;
    // Silence written before these frames counts as theirs from now on:
    // they are told heard no earlier than they are.
    padFrames_ = 0;
  }
  return true;
}

int Stream::PadTail(std::int64_t now) {
  const std::int64_t budget = TailPadFrames();
  if (!padsTail_ || padFrames_ >= budget || written_ == played_ || pendingFrames_ > 0 ||
      snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING)
    return -1;
  const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
  if (avail < 0) return 0;  // the next step finds the xrun
  const auto period = static_cast<std::int64_t>(periodFrames_);
  const auto msFor = [this](std::int64_t frames) { return static_cast<int>(frames * 1000 / rate_ + 1); };
  // What its buffer holds, and what it plays beyond (a server's own
  // latency); an unpaced device, which tells no delay, by the clock.
  const std::int64_t inBuffer = std::max<std::int64_t>(static_cast<std::int64_t>(bufferFrames_) - avail, 0);
  snd_pcm_sframes_t delay = 0;
  if (snd_pcm_delay(pcm_, &delay) < 0 || delay <= 0) delay = static_cast<snd_pcm_sframes_t>(pace_.Ahead(now));
  const std::int64_t beyond = std::max<std::int64_t>(delay - inBuffer, 0);
  // About to run dry: its buffer holds less than half a period more than a
  // server takes at once (about its latency, by which its buffer drops in
  // one go); or the device has played all it took, and what its buffer
  // still holds is a partial cycle that the server keeps back (PipeWire's
  // side of the pulse plugin tells a delay of 0 then).
  const std::int64_t due = period / 2 + beyond;
  const std::int64_t ahead = std::min<std::int64_t>(inBuffer, delay);
  if (ahead > due) return msFor(ahead - due);
  const std::int64_t chunk = std::max<std::int64_t>(period / 2, 1);
  const std::int64_t frames = std::min<std::int64_t>({avail, chunk, budget - padFrames_});
  std::int64_t held = ahead;
  if (frames > 0) {
    std::fill_n(scratch_.begin(), DeviceBytes(static_cast<std::uint64_t>(frames)), widened_ ? 0 : silence_);
    const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, scratch_.data(), static_cast<snd_pcm_uframes_t>(frames));
    if (n > 0) padFrames_ += n, held += n;
  }
  if (padFrames_ >= budget) return -1;
  return msFor(std::max<std::int64_t>(held - due, 1));
}

Stream::Wait Stream::PlaybackStep() {
  if (dead_) return {};
  snd_pcm_state_t state = snd_pcm_state(pcm_);
  // At the end of what was queued, the device may say it ran out while a
  // server still plays the last of it: setting the device up again would
  // cut that. It is let be for the stop's grace, unless a header comes.
  if (state == SND_PCM_STATE_XRUN && tailOut_ && !headerQueued_) {
    const std::int64_t now = Now();
    if (!tailUntil_) tailUntil_ = now + kStopGraceMicros;
    if (now < tailUntil_) return {false, static_cast<int>((tailUntil_ - now) / 1000 + 1)};
  }
  tailUntil_ = 0;
  if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED) {
    // What was written and not yet played is lost with the xrun; the
    // silence until the next write is the underrun's.
    const bool wasPlaying = !idle_;
    const std::int64_t since = MicrosSinceTrigger();
    const std::int64_t noticedAt = Now();
    if (!Recover(state == SND_PCM_STATE_XRUN ? -EPIPE : -ESTRPIPE)) return {};
    if (state == SND_PCM_STATE_SUSPENDED && snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING) {
      // Resumed: the device plays on from where it slept, with all it held.
      // The sleep was silence, from the last write (or the device's own
      // account, where later) to now; told once.
      const std::int64_t asleepFrom = std::max(lastWriteAt_, noticedAt - since);
      if (wasPlaying && hasPlayed_)
        host_.Underrun(FramesToBytes(static_cast<std::uint64_t>(std::max<std::int64_t>(Now() - asleepFrom, 0)) *
                                     rate_ / 1000000));
      dryBy_ = 0;
      dryTold_ = true;
      pace_.origin += std::max<std::int64_t>(Now() - asleepFrom, 0);  // its clock stood still too
      return {false, 0};
    }
    RanDry(true);
    // The silence began when the device ran out, not when the thread saw
    // it: after the last write, at the latest when its state changed (a
    // plugin may leave that time at the start).
    if (wasPlaying) dryAt_ -= std::min(since, std::max<std::int64_t>(dryAt_ - lastWriteAt_, 0));
    state = snd_pcm_state(pcm_);
  } else if (state == SND_PCM_STATE_DISCONNECTED) {
    Fail(-ENODEV);
    return {};
  }
  const std::int64_t now = Now();
  // A device that ran dry while the thread was away, with headers queued,
  // is judged by what it held: some never call it an xrun (PipeWire's side
  // of the pulse plugin plays silence without a word), others only at the
  // next write; either way it is told once.
  if (!idle_ && dryBy_ && state == SND_PCM_STATE_RUNNING && now > dryBy_ + kDrySlackMicros) {
    host_.Underrun(FramesToBytes(static_cast<std::uint64_t>(now - dryBy_) * rate_ / 1000000));
    dryTold_ = true;  // an xrun the device reports next is this one
  }
  dryBy_ = 0;
  const bool drained = pendingFrames_ == 0 && RenderQueued(now);
  if (idle_) {
    if (pendingFrames_ == 0) {
      if (!stopAt_) return {};  // until a header is queued
      if (now < stopAt_) {
        // Played out, the rest of its pad still to come.
        const int untilStop = static_cast<int>((stopAt_ - now) / 1000 + 1);
        const int untilPad = PadTail(now);
        return {false, untilPad >= 0 ? std::min(untilPad, untilStop) : untilStop};
      }
      RanDry(true);
      return {};
    }
    stopAt_ = 0;  // a header came before the stop: the device runs on
    const std::uint64_t gap = static_cast<std::uint64_t>(std::max<std::int64_t>(now - dryAt_, 0)) * rate_ / 1000000;
    if (hasPlayed_ && !dryTold_) host_.Underrun(FramesToBytes(gap));
    idle_ = false;
    hasPlayed_ = true;
    pace_.Restart(now);
  }
  if (!WritePending()) return {false, 0};
  state = snd_pcm_state(pcm_);  // a write of a period or more starts it
  if (state == SND_PCM_STATE_PREPARED && written_ > played_) {
    const int err = snd_pcm_start(pcm_);
    if (err < 0 && !Recover(err)) return {};
    state = snd_pcm_state(pcm_);
  }
  const int untilPad = drained ? PadTail(now) : -1;
  snd_pcm_sframes_t delay = 0;
  if (state != SND_PCM_STATE_RUNNING || snd_pcm_delay(pcm_, &delay) < 0) delay = 0;
  delay = std::max<snd_pcm_sframes_t>(delay - padFrames_, 0);  // the frames of headers it holds
  // An unpaced device says it played everything at once: it is heard no
  // earlier than the clock says.
  const bool queueEmpty = drained && pendingFrames_ == 0;
  if (queueEmpty) tailOut_ = true, headerQueued_ = false;
  // What the device told it holds plays out by then, unless more comes.
  if (delay > 0 && !queueEmpty) dryBy_ = now + static_cast<std::int64_t>(delay) * 1000000 / rate_;
  if (delay > 0) pace_.Follow(now, delay);
  else if (state == SND_PCM_STATE_RUNNING) delay = static_cast<snd_pcm_sframes_t>(pace_.Ahead(now));
  const std::uint64_t inDevice = FramesToBytes(static_cast<std::uint64_t>(std::max<snd_pcm_sframes_t>(delay, 0)));
  const std::uint64_t playedByDelay = written_ - std::min(inDevice, written_);
  // With nothing more queued, the last frame is told heard only as the
  // device stops (RanDry).
  played_ = std::max(played_, queueEmpty && written_ > 0 ? std::min(playedByDelay, written_ - 1) : playedByDelay);
  host_.Played(played_);
  if (queueEmpty) {
    // Some devices never tell a delay of 0 once no more comes (the pulse
    // plugin on a server whose stream ran out stops its clock): what the
    // device held at the last write is heard, at the latest, when its
    // delay then has passed, and two periods more.
    if (!heardBy_)
      heardBy_ = now + (static_cast<std::int64_t>(delay) + 2 * static_cast<std::int64_t>(periodFrames_)) *
                           1000000 / rate_;
    if (playedByDelay >= written_ || now >= heardBy_) {
      RanDry(false);
      const int untilStop = static_cast<int>((stopAt_ - now) / 1000 + 1);
      return {false, untilPad >= 0 ? std::min(untilPad, untilStop) : untilStop};
    }
    // Look again when the device should have played it out, or needs its
    // pad (a header queued meanwhile rings first).
    const std::int64_t untilHeard = std::min<std::int64_t>(static_cast<std::int64_t>(delay) * 1000000 / rate_,
                                                           heardBy_ - now);
    const int untilHeardMs = static_cast<int>(untilHeard / 1000 + 1);
    return {false, untilPad >= 0 ? std::min(untilPad, untilHeardMs) : untilHeardMs};
  }
  if (pendingFrames_ == 0 && pace_.Allowed(now) < static_cast<std::int64_t>(periodFrames_))
    return {false, pace_.WaitMs(now, static_cast<std::int64_t>(periodFrames_))};
  return {true, static_cast<int>(bufferFrames_ * 1000 / rate_ + 1)};
}

}  // namespace platform::audio::alsa
