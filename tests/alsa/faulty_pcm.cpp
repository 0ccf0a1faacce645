// Tests: a PCM of our own that keeps real time and fails on request, loaded
// by libasound as an external plugin (type "faulty"). Its arguments:
//   busy true       the open is refused (EBUSY), as a device in use
//   vanish_ms N     N ms after the first start the device is gone (ENODEV)
//   suspend_ms N    N ms after the first start it is suspended (ESTRPIPE);
//   asleep_ms M     for M ms after that a resume does not take yet
// It runs on the monotonic clock with a timerfd (one tick a period) as its
// poll descriptor. Capture records a counter: every sample of a frame holds
// (truncated to the sample's width) the number of frames the clock passed
// since the first start, so a test tells exactly where sound was lost. Like
// hardware, capture overruns when the reader falls a buffer behind (the
// stop threshold) and playback underruns when it plays past what it has.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

std::int64_t NowMicros() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

struct Faulty {
  snd_pcm_ioplug_t io{};
  int timer = -1;
  long vanishMs = -1;
  long suspendMs = -1;
  long asleepMs = 0;
  std::int64_t firstStart = 0;  // 0: never started
  std::int64_t startedAt = 0;   // this run's start
  std::uint64_t startFrame = 0;  // the counter at this run's start
  std::uint64_t baseFrames = 0;  // the run's position at startedAt (a resume goes on from there)
  // Where in this run the device slept (from there on the counter is
  // `shift` further), and how far.
  std::uint64_t sleptAt = UINT64_MAX;
  std::uint64_t shift = 0;
  std::int64_t suspendedAt = 0;
  bool suspendDone = false;
  snd_pcm_uframes_t stopThreshold = 0;

  std::uint64_t FramesSince(std::int64_t from, std::int64_t now) const {
    return static_cast<std::uint64_t>(now - from) * io.rate / 1000000;
  }
  // Frames the device has moved in this run, by the clock.
  std::uint64_t Position(std::int64_t now) const { return baseFrames + FramesSince(startedAt, now); }
  std::uint64_t Counter(std::uint64_t at) const { return startFrame + at + (at >= sleptAt ? shift : 0); }
};

Faulty& Of(snd_pcm_ioplug_t* io) { return *static_cast<Faulty*>(io->private_data); }

void Arm(Faulty& f, bool on) {
  itimerspec ticks{};
  if (on) {
    const long periodNs = static_cast<long>(f.io.period_size * 1000000000ull / f.io.rate);
    ticks.it_value.tv_nsec = periodNs;
    ticks.it_interval.tv_nsec = periodNs;
  }
  timerfd_settime(f.timer, 0, &ticks, nullptr);
}

int Start(snd_pcm_ioplug_t* io) {
  Faulty& f = Of(io);
  const std::int64_t now = NowMicros();
  if (!f.firstStart) f.firstStart = now;
  f.startedAt = now;
  f.startFrame = f.FramesSince(f.firstStart, now);
  f.baseFrames = 0;
  f.sleptAt = UINT64_MAX;
  f.shift = 0;
  Arm(f, true);
  return 0;
}

int Stop(snd_pcm_ioplug_t* io) {
  Arm(Of(io), false);
  return 0;
}

// The faults that the clock has reached; false when the device is gone.
bool Faults(Faulty& f, std::int64_t now) {
  if (f.io.state == SND_PCM_STATE_DISCONNECTED) return false;
  if (!f.firstStart) return true;
  const std::int64_t since = now - f.firstStart;
  if (f.vanishMs >= 0 && since >= f.vanishMs * 1000) {
    Arm(f, false);
    snd_pcm_ioplug_set_state(&f.io, SND_PCM_STATE_DISCONNECTED);
    return false;
  }
  if (f.suspendMs >= 0 && !f.suspendDone && since >= f.suspendMs * 1000 && f.io.state == SND_PCM_STATE_RUNNING) {
    f.suspendDone = true;
    f.suspendedAt = now;
    Arm(f, false);
    snd_pcm_ioplug_set_state(&f.io, SND_PCM_STATE_SUSPENDED);
  }
  return true;
}

snd_pcm_sframes_t Pointer(snd_pcm_ioplug_t* io) {
  Faulty& f = Of(io);
  const std::int64_t now = NowMicros();
  const snd_pcm_uframes_t buffer = io->buffer_size;
  if (!Faults(f, now) || io->state != SND_PCM_STATE_RUNNING) return static_cast<snd_pcm_sframes_t>(io->hw_ptr % buffer);
  std::uint64_t hw = f.Position(now);
  const std::uint64_t appl = io->appl_ptr;
  if (io->stream == SND_PCM_STREAM_CAPTURE) {
    if (hw >= appl + f.stopThreshold) return -EPIPE;  // overrun: the buffer is full
  } else if (hw >= appl) {
    return -EPIPE;  // underrun: everything written is played
  }
  return static_cast<snd_pcm_sframes_t>(hw % buffer);
}

void Fill(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset, snd_pcm_uframes_t frames,
          unsigned channels, snd_pcm_format_t format, const Faulty& f) {
  const std::uint64_t first = f.io.appl_ptr;
  for (unsigned c = 0; c < channels; ++c) {
    const snd_pcm_channel_area_t& a = areas[c];
    for (snd_pcm_uframes_t i = 0; i < frames; ++i) {
      auto* at = static_cast<std::uint8_t*>(a.addr) + (a.first + (offset + i) * a.step) / 8;
      const std::uint32_t value = static_cast<std::uint32_t>(f.Counter(first + i));
      switch (format) {
        case SND_PCM_FORMAT_U8: *at = static_cast<std::uint8_t>(value); break;
        case SND_PCM_FORMAT_S16_LE: {
          const std::uint16_t v = static_cast<std::uint16_t>(value);
          std::memcpy(at, &v, sizeof v);
          break;
        }
        default: std::memcpy(at, &value, sizeof value); break;
      }
    }
  }
}

snd_pcm_sframes_t Transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                           snd_pcm_uframes_t size) {
  Faulty& f = Of(io);
  if (!Faults(f, NowMicros())) return -ENODEV;
  if (io->stream == SND_PCM_STREAM_CAPTURE)
    Fill(areas, offset, size, io->channels, io->format, f);
  return static_cast<snd_pcm_sframes_t>(size);
}

int Prepare(snd_pcm_ioplug_t* io) {
  Faulty& f = Of(io);
  return io->state == SND_PCM_STATE_DISCONNECTED || !Faults(f, NowMicros()) ? -ENODEV : 0;
}

int Resume(snd_pcm_ioplug_t* io) {
  Faulty& f = Of(io);
  const std::int64_t now = NowMicros();
  // Still waking: the state stays (libasound's plugin layer cannot say EAGAIN).
  if (io->state != SND_PCM_STATE_SUSPENDED || now - f.suspendedAt < f.asleepMs * 1000) return 0;
  // Back where it was: running, its position going on by the clock (what it
  // missed while asleep is gone, as on hardware whose buffer stood still).
  f.shift = f.FramesSince(f.firstStart, now) - f.Counter(io->hw_ptr);
  f.sleptAt = io->hw_ptr;
  f.startedAt = now;
  f.baseFrames = io->hw_ptr;
  Arm(f, true);
  snd_pcm_ioplug_set_state(io, SND_PCM_STATE_RUNNING);
  return 0;
}

int SwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  snd_pcm_uframes_t stop = 0;
  snd_pcm_sw_params_get_stop_threshold(params, &stop);
  Of(io).stopThreshold = stop ? stop : io->buffer_size;
  return 0;
}

int HwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
  Of(io).stopThreshold = io->buffer_size;
  return 0;
}

int PollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
  std::uint64_t ticks;
  if (nfds >= 1 && (pfd[0].revents & POLLIN)) {
    [[maybe_unused]] const ssize_t r = read(Of(io).timer, &ticks, sizeof ticks);
  }
  *revents = nfds >= 1 && pfd[0].revents ? static_cast<unsigned short>(io->stream == SND_PCM_STREAM_CAPTURE ? POLLIN : POLLOUT)
                                          : 0;
  return 0;
}

int Close(snd_pcm_ioplug_t* io) {
  Faulty* f = &Of(io);
  if (f->timer >= 0) close(f->timer);
  delete f;
  return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
  snd_pcm_ioplug_callback_t c{};
  c.start = Start;
  c.stop = Stop;
  c.pointer = Pointer;
  c.transfer = Transfer;
  c.close = Close;
  c.hw_params = HwParams;
  c.sw_params = SwParams;
  c.prepare = Prepare;
  c.resume = Resume;
  c.poll_revents = PollRevents;
  return c;
}();

long Number(snd_config_t* n) {
  long value = -1;
  if (snd_config_get_integer(n, &value) < 0) {
    const char* text = nullptr;
    if (snd_config_get_string(n, &text) >= 0 && text) value = std::strtol(text, nullptr, 10);
  }
  return value;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(faulty) {
  (void)root;
  bool busy = false;
  long vanish = -1, suspend = -1, asleep = 0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!std::strcmp(id, "comment") || !std::strcmp(id, "type") || !std::strcmp(id, "hint")) continue;
    if (!std::strcmp(id, "busy")) busy = snd_config_get_bool(n) > 0;
    else if (!std::strcmp(id, "vanish_ms")) vanish = Number(n);
    else if (!std::strcmp(id, "suspend_ms")) suspend = Number(n);
    else if (!std::strcmp(id, "asleep_ms")) asleep = Number(n);
    else {
      SNDERR("faulty: unknown argument %s", id);
      return -EINVAL;
    }
  }
  if (busy) return -EBUSY;

  auto* f = new Faulty;
  f->vanishMs = vanish;
  f->suspendMs = suspend;
  f->asleepMs = asleep;
  f->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (f->timer < 0) {
    const int err = -errno;
    delete f;
    return err;
  }
  f->io.version = SND_PCM_IOPLUG_VERSION;
  f->io.name = "a PCM of the tests that fails on request";
  f->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
  f->io.callback = &kCallbacks;
  f->io.private_data = f;
  f->io.poll_fd = f->timer;
  f->io.poll_events = POLLIN;
  int err = snd_pcm_ioplug_create(&f->io, name, stream, mode);
  if (err < 0) {
    close(f->timer);
    delete f;
    return err;
  }
  static const unsigned kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned kFormats[] = {SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE};
  if ((err = snd_pcm_ioplug_set_param_list(&f->io, SND_PCM_IOPLUG_HW_ACCESS, 1, kAccess)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&f->io, SND_PCM_IOPLUG_HW_FORMAT, 3, kFormats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&f->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&f->io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&f->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&f->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 64 * 1024)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&f->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 256, 1024 * 1024)) < 0) {
    snd_pcm_ioplug_delete(&f->io);
    return err;
  }
  *pcmp = f->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(faulty);

}  // extern "C"
