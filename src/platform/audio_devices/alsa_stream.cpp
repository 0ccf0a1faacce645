// The device thread and what both directions share: waiting, xruns and a
// device that goes away.
#include "alsa_stream.h"

#include "alsa_stall.h"

#include "../audio_format.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform::audio::alsa {

namespace {
std::atomic<int> stallNextMs{0};
}  // namespace

void StallADeviceThread(int ms) { stallNextMs.store(ms); }

Stream::Stream(OpenPcm pcm, Direction direction, const WAVEFORMATEXTENSIBLE& format, StreamHost& host)
    : pcm_(pcm.pcm),
      name_(pcm.name),
      direction_(direction),
      frameBytes_(format.Format.nBlockAlign),
      rate_(format.Format.nSamplesPerSec),
      periodFrames_(pcm.periodFrames ? pcm.periodFrames : 1),
      bufferFrames_(pcm.bufferFrames ? pcm.bufferFrames : 1),
      silence_(SilenceByte(format)),
      order_(pcm.order),
      widened_(pcm.widened),
      // A file keeps what it is given: silence after the blocks would be
      // bytes that no one played.
      padsTail_(snd_pcm_type(pcm.pcm) != SND_PCM_TYPE_FILE),
      host_(host) {
  pace_.rate = rate_;
  pace_.slack = bufferFrames_;
}

Stream::~Stream() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> g(lock_);
      quit_ = true;
    }
    Poke();
    thread_.join();
  }
  // Non-blocking: a close never waits for queued output to play.
  snd_pcm_drop(pcm_);
  snd_pcm_close(pcm_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool Stream::Launch(std::string& why) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return why = std::strerror(errno), false;
  const int count = snd_pcm_poll_descriptors_count(pcm_);
  if (count < 0) return why = snd_strerror(count), false;
  fds_.assign(static_cast<std::size_t>(count) + 1, pollfd{});
  fds_[0] = {wakeFd_, POLLIN, 0};
  scratch_.assign(DeviceBytes(bufferFrames_), 0);
  pace_.Restart(Now());
  thread_ = std::thread([this] { Run(); });
  return true;
}

void Stream::Poke() {
  const std::uint64_t one = 1;
  // A full counter still wakes the thread: nothing to do on failure.
  [[maybe_unused]] const ssize_t w = write(wakeFd_, &one, sizeof one);
}

std::int64_t Stream::Now() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Stream::Run() {
  const nfds_t pcmFds = static_cast<nfds_t>(fds_.size() - 1);
  {
    std::lock_guard<std::mutex> g(lock_);
    deviceThread_ = std::this_thread::get_id();
  }
  for (;;) {
    Wait wait;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (quit_) return;
      wait = direction_ == Direction::Input ? CaptureStep() : PlaybackStep();
      if (wait.onDevice && snd_pcm_poll_descriptors(pcm_, fds_.data() + 1, static_cast<unsigned>(pcmFds)) < 0)
        wait.onDevice = false;
    }
    if (const int ms = stallNextMs.exchange(0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const int ready = poll(fds_.data(), wait.onDevice ? pcmFds + 1 : 1, wait.timeoutMs);
    if (ready <= 0) continue;
    if (fds_[0].revents & POLLIN) {
      std::uint64_t rings;
      [[maybe_unused]] const ssize_t r = read(wakeFd_, &rings, sizeof rings);
    }
    if (wait.onDevice) {
      // Plugins (pulse, say) clear their own descriptors here.
      std::lock_guard<std::mutex> g(lock_);
      unsigned short revents = 0;
      snd_pcm_poll_descriptors_revents(pcm_, fds_.data() + 1, static_cast<unsigned>(pcmFds), &revents);
    }
  }
}

std::int64_t Stream::MicrosSinceTrigger() {
  snd_pcm_status_t* status;
  snd_pcm_status_alloca(&status);
  if (snd_pcm_status(pcm_, status) < 0) return 0;
  snd_htimestamp_t at, now;
  snd_pcm_status_get_trigger_htstamp(status, &at);
  snd_pcm_status_get_htstamp(status, &now);
  const std::int64_t since = (static_cast<std::int64_t>(now.tv_sec) - at.tv_sec) * 1000000000 +
                             (static_cast<std::int64_t>(now.tv_nsec) - at.tv_nsec);
  return (at.tv_sec || at.tv_nsec) && since > 0 ? since / 1000 : 0;
}

std::uint64_t Stream::GapFrames(std::int64_t stoppedMicros) {
  const std::int64_t sinceRead = std::max<std::int64_t>(Now() - lastReadAt_, 0);
  const std::uint64_t byClock = unread_ + static_cast<std::uint64_t>(sinceRead) * rate_ / 1000000;
  // Plugins may leave the trigger time at the start of the stream: then the
  // device's own count would be far too long, and the clock's is the bound.
  if (stoppedMicros <= 0) return byClock;
  return std::min(byClock, bufferFrames_ + static_cast<std::uint64_t>(stoppedMicros) * rate_ / 1000000);
}

bool Stream::Recover(long err) {
  if (err == -EAGAIN) return true;
  if (DeviceGoneError(err)) {
    Fail(err);
    return false;
  }
  int r = -1;
  if (err == -ESTRPIPE) {
    // A resuming device answers EAGAIN for a while (a plugin may answer 0
    // and stay suspended instead); one that never wakes is prepared afresh.
    // The device thread waits up to a second for it, without the lock, so
    // that the GUI thread's calls go on meanwhile; a GUI-thread call (a
    // capture's stop) does not wait.
    const bool mayWait = std::this_thread::get_id() == deviceThread_;
    const std::uint64_t changes = changes_;
    for (int tries = mayWait ? 200 : 1; tries > 0; --tries) {
      r = snd_pcm_resume(pcm_);
      if (r == 0 && snd_pcm_state(pcm_) == SND_PCM_STATE_SUSPENDED) r = -EAGAIN;
      if (r != -EAGAIN || tries == 1) break;
      lock_.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lock_.lock();
      // A stop, a flush or the close came meanwhile: the stream is theirs now.
      if (quit_ || changes_ != changes) return false;
    }
  }
  if (r < 0) r = snd_pcm_prepare(pcm_);
  if (r < 0) {
    Fail(r);
    return false;
  }
  return true;
}

void Stream::Fail(long err) {
  if (dead_) return;
  dead_ = true;
  running_ = false;
  host_.Failed("the ALSA device '" + name_ + "' went away (" + snd_strerror(static_cast<int>(err)) + ")",
               FailureKind::DeviceGone);
}

}  // namespace platform::audio::alsa
