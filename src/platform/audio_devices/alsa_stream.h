// One open ALSA PCM and the device thread that moves its bytes.
//
// The thread waits on the PCM's poll descriptors and on an eventfd that
// the GUI thread's calls ring (a queued header, a start, a stop, the
// close). Every libasound call on the PCM, and every call of the host,
// happens under the stream's lock; the thread waits without it.
//
// Some PCMs run unpaced (the null and file plugins take and give any
// amount at once). So that such a device neither spins nor races ahead of
// the headers, the stream moves no more than the clock allows: the format's
// rate (plus 1%, so a real device's own clock always leads) and a buffer
// ahead. A real device is paced by its own clock first.
#pragma once

#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../audio_backend.h"
#include "alsa_pcm.h"

namespace platform::audio::alsa {

// How far the clock lets an unpaced device run: frames due since `origin`
// at the rate (1% fast), plus `slack` frames ahead.
struct Pace {
  std::int64_t origin = 0;
  std::uint64_t done = 0;  // frames moved since origin
  std::uint32_t rate = 1;
  std::uint64_t slack = 0;

  void Restart(std::int64_t now) {
    origin = now;
    done = 0;
  }
  std::int64_t Allowed(std::int64_t now) const {
    const std::int64_t elapsed = now > origin ? now - origin : 0;
    const std::int64_t due = elapsed * rate / 1000000 * 101 / 100;
    return due + static_cast<std::int64_t>(slack) - static_cast<std::int64_t>(done);
  }
  // Frames moved beyond those due at the rate: what an unpaced output has
  // not yet "played".
  std::int64_t Ahead(std::int64_t now) const {
    const std::int64_t elapsed = now > origin ? now - origin : 0;
    return std::max<std::int64_t>(static_cast<std::int64_t>(done) - elapsed * rate / 1000000, 0);
  }
  // A device that tells its delay paces itself: the clock follows it.
  void Follow(std::int64_t now, std::int64_t delay) {
    const std::int64_t behind = static_cast<std::int64_t>(done) - delay;
    origin = now - (behind > 0 ? behind * 1000000 / rate : 0);
  }
  // Milliseconds until `frames` are allowed (at least 1).
  int WaitMs(std::int64_t now, std::int64_t frames) const {
    const std::int64_t missing = frames - Allowed(now);
    if (missing <= 0) return 0;
    const std::int64_t micros = missing * 1000000 * 100 / 101 / rate + 1;
    return static_cast<int>(micros / 1000 + 1);
  }
};

// The least time a played-out output runs on before it stops.
constexpr std::int64_t kStopGraceMicros = 100000;
// The silence after the last queued frames, when the queue runs out, in
// all. It is written half a period at a time, each when the device is
// about to run dry (PadTail), so that a header that comes in time waits
// behind none of it, and one that comes a little late behind a period at
// most.
constexpr std::int64_t kTailPadMicros = 50000;

class Stream final : public DeviceStream {
 public:
  Stream(OpenPcm pcm, Direction direction, const WAVEFORMATEXTENSIBLE& format, StreamHost& host);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // After construction: starts the device thread; false (with the reason)
  // when it cannot.
  bool Launch(std::string& why);

  MMRESULT Start() override;
  MMRESULT Stop() override;
  // The first header also sets the device's sizes (alsa_sizes.cpp).
  void Wake() override;
  void Flush() override;
  std::string DeviceName() override { return name_; }

 private:
  // What the device thread waits for after a step: the PCM too, or only
  // the eventfd; and for how long at most (-1: until rung).
  struct Wait {
    bool onDevice = false;
    int timeoutMs = -1;
  };

  void Run();
  void Poke();
  std::int64_t Now() const;
  // Lock held. The step of each direction: moves what it can now.
  Wait CaptureStep();
  Wait PlaybackStep();
  // Lock held: reads what the device holds (as far as the clock allows).
  void ReadAvailable();
  bool Overrun(long err);
  // Lock held: an xrun or a suspend, recovered now. The frames that the
  // gap spans: what the clock passed since the last read (and what that
  // read left), and no more than the device's own timestamps say (its
  // buffer, and `stoppedMicros` since it stopped; 0: they say nothing).
  std::uint64_t GapFrames(std::int64_t stoppedMicros);
  // Lock held: the time since the device's state last changed (the xrun),
  // by its own timestamps; 0 when it cannot say.
  std::int64_t MicrosSinceTrigger();
  // Lock held: brings the PCM back after `err`; false when it is gone (or,
  // on the device thread, when a stop or a flush came while a resume was
  // waited for without the lock).
  bool Recover(long err);
  // Lock held: the device is gone; the host hears once.
  void Fail(long err);
  // Lock held, output: the last frame was heard (or the device ran dry).
  // The device stops now, or a little later when nothing more comes.
  void RanDry(bool stopNow);
  bool RenderQueued(std::int64_t now);
  bool WritePending();
  // Lock held, output, queue ran out: the silence that carries the last
  // frames out of a server's stream, half a period of it when the device
  // is about to run dry. Answers the milliseconds until the next is due; -1
  // when no more is.
  int PadTail(std::int64_t now);
  std::int64_t TailPadFrames() const { return static_cast<std::int64_t>(rate_) * kTailPadMicros / 1000000; }
  std::uint64_t FramesToBytes(std::uint64_t frames) const { return frames * frameBytes_; }
  // Bytes of the device's own frames (twice ours on a widened output).
  std::size_t DeviceBytes(std::uint64_t frames) const {
    return static_cast<std::size_t>(frames * frameBytes_ * (widened_ ? 2 : 1));
  }

  snd_pcm_t* const pcm_;
  const std::string name_;
  const Direction direction_;
  const std::size_t frameBytes_;
  const std::uint32_t rate_;
  // As the device was set up; chosen again from the first header (Wake).
  snd_pcm_uframes_t periodFrames_;
  snd_pcm_uframes_t bufferFrames_;
  bool sized_ = false;
  const std::uint8_t silence_;
  const ChannelOrder order_;
  const bool widened_;  // 8-bit output written as 16-bit samples (alsa_pcm.h)
  const bool padsTail_;
  StreamHost& host_;

  std::mutex lock_;
  std::thread thread_;
  std::thread::id deviceThread_;  // set by the thread itself, under the lock
  int wakeFd_ = -1;
  std::vector<pollfd> fds_;  // the eventfd, then the PCM's descriptors
  std::vector<std::uint8_t> scratch_;  // one device buffer, allocated at the open
  Pace pace_;
  bool quit_ = false;
  bool dead_ = false;
  // Counts the GUI thread's starts, stops and flushes: a resume that waited
  // without the lock sees whether one came meanwhile.
  std::uint64_t changes_ = 0;

  // Input. When the thread last asked the device what it holds, and the
  // frames it left there then.
  bool running_ = false;
  std::int64_t lastReadAt_ = 0;
  std::uint64_t unread_ = 0;

  // Output. Bytes Render handed out, and of them written to the PCM and
  // known to be heard; the frames of the scratch still to be written.
  std::uint64_t handed_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t played_ = 0;
  std::size_t pendingAt_ = 0;
  std::size_t pendingFrames_ = 0;
  // Idle: nothing to play since the open, a flush, or running dry (at
  // dryAt_, after it had played when hasPlayed_).
  bool idle_ = true;
  bool hasPlayed_ = false;
  std::int64_t dryAt_ = 0;
  std::int64_t lastWriteAt_ = 0;  // the clock at the last frames written
  // Headers queued: when the device runs dry unless the thread writes
  // again (0: not known). A thread later than that by more than the slack
  // finds an underrun.
  std::int64_t dryBy_ = 0;
  bool dryTold_ = false;  // the underrun since the last write is told
  static constexpr std::int64_t kDrySlackMicros = 20000;
  // Drained: when the last written frame is heard by the clock, whatever
  // the device's delay says (0: not drained, or not yet known).
  std::int64_t heardBy_ = 0;
  // Played out: when the device stops, unless a header comes first (0: no stop due).
  std::int64_t stopAt_ = 0;
  // Frames of silence written after the last header's, when the queue ran
  // out: a server's stream plays its last partial cycle only when more
  // follows (the pulse plugin on some servers holds it back otherwise).
  // Written half a period at a time, up to kTailPadMicros.
  std::int64_t padFrames_ = 0;
  // The last step found nothing more to write, and no header has been
  // queued since (Wake): an xrun then is the end of what was queued, which
  // a server may still be playing (tailUntil_: until when it is let be).
  bool tailOut_ = false;
  bool headerQueued_ = false;
  std::int64_t tailUntil_ = 0;
};

}  // namespace platform::audio::alsa
