// Capture in the widest format beside the narrowest: 192 kHz, 8 channels,
// 32-bit float, and 11025 Hz 8-bit mono (with 48 kHz 16-bit stereo between
// them), each recorded from the monitor of a null sink of its own format,
// on a private server of each kind, with 4 buffers of 20 ms. Prints what was
// lost (dropped bytes and gaps in the stream position), the OnData calls a
// second and the processor time the process took per second of audio, all
// from the first buffer on, and how long that first buffer took.
//
//   build/bench/formats/format_capture_bench [--server both|pulseaudio|pipewire|current] [--seconds S]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvanta/orvanta.h"
#include "platform/audio_service.h"
#include "platform/messages.h"
#include "process_usage.h"
#include "sound_server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Format {
  const char* name;
  const char* sinkFormat;
  int rate, channels, bits;
  orvanta::TOVSampleFormat sampleFormat;
};

constexpr Format kFormats[] = {
    {"8-bit mono 11025 Hz", "u8", 11025, 1, 8, orvanta::sfInteger},
    {"16-bit stereo 48 kHz", "s16le", 48000, 2, 16, orvanta::sfInteger},
    {"float 8 channels 192 kHz", "float32le", 192000, 8, 32, orvanta::sfFloat},
};

// A null sink for the scope, its module unloaded after.
class NullSink {
 public:
  explicit NullSink(const Format& f) {
    const std::string command = "pactl load-module module-null-sink sink_name=orvanta_bench_format format=" +
                                std::string(f.sinkFormat) + " rate=" + std::to_string(f.rate) +
                                " channels=" + std::to_string(f.channels) + " 2>/dev/null";
    if (FILE* p = popen(command.c_str(), "r")) {
      char line[64] = {};
      if (std::fgets(line, sizeof line, p)) module_ = std::atoi(line);
      pclose(p);
    }
  }
  ~NullSink() {
    if (module_ >= 0 && std::system(("pactl unload-module " + std::to_string(module_)).c_str()) != 0)
      std::fprintf(stderr, "could not unload module %d\n", module_);
  }
  bool Loaded() const { return module_ >= 0; }

 private:
  int module_ = -1;
};

orvanta::TOVDev MonitorDevice() {
  const platform::AudioDeviceList list = platform::ListAudioDevices();
  for (std::size_t i = 0; i < list.inputs.size() && i < 10; ++i)
    if (list.inputs[i].name == "orvanta_bench_format.monitor") return static_cast<orvanta::TOVDev>(orvanta::wvDevice0 + i);
  return orvanta::wvMapper;
}

void Measure(const Format& f, double seconds) {
  NullSink sink(f);
  const orvanta::TOVDev device = sink.Loaded() ? MonitorDevice() : orvanta::wvMapper;
  if (device == orvanta::wvMapper) {
    std::printf("  %-26s no null sink of this format\n", f.name);
    return;
  }
  const long frame = f.channels * f.bits / 8;
  const double bytesPerSecond = static_cast<double>(frame) * f.rate;
  orvanta::TOrvantaIn in(nullptr);
  in.SetDevice(device);
  in.SetSamples(f.rate);
  in.SetChannels(f.channels);
  in.SetSampleBits(f.bits);
  in.SetSampleFormat(f.sampleFormat);
  in.SetMaxBuffers(4);
  in.SetBufferSize(static_cast<orvanta::TOVIBufferSize>(f.rate / 50 * frame));
  // Measured from the first buffer on: a server may take a moment to
  // start a new sink's monitor.
  long long calls = 0, gaps = 0, bytes = 0;
  std::int64_t next = 0;
  bench_support::Usage before;
  Clock::time_point start;
  in.SetOnData([&](orvanta::TObject*, char*, std::int32_t n) {
    if (calls++ == 0) {
      before = bench_support::UsageOf(getpid());
      start = Clock::now();
    } else {
      bytes += n;
      gaps += in.StreamPosition() != next;
    }
    next = in.StreamPosition() + n;
  });
  if (!in.Open()) {
    std::printf("  %-26s the device did not open\n", f.name);
    return;
  }
  const auto opened = Clock::now();
  while (calls == 0 ? Clock::now() - opened < std::chrono::seconds(10)
                    : Clock::now() - start < std::chrono::duration<double>(seconds)) {
    platform::WaitMessage(20);
    platform::ProcessMessages();
  }
  const double wall = calls > 0 ? std::chrono::duration<double>(Clock::now() - start).count() : 1;
  const bench_support::Usage used = bench_support::UsageOf(getpid()) - before;
  const double firstAfter = calls > 0 ? std::chrono::duration<double>(start - opened).count() : 0;
  const long long dropped = in.DroppedBytes();
  in.Close();
  platform::ProcessMessages();
  const double audio = static_cast<double>(bytes) / bytesPerSecond;
  std::printf("  %-26s %6.2f s %9.1f s %10lld %6lld %9.0f %12.2f ms\n", f.name, firstAfter, audio, dropped, gaps,
              static_cast<double>(calls) / wall, audio > 0 ? 1000 * used.cpuSeconds / audio : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string server = "both";
  double seconds = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--server" && i + 1 < argc)
      server = argv[++i];
    else if (arg == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "usage: format_capture_bench [--server both|pulseaudio|pipewire|current] [--seconds S]\n");
      return 2;
    }
  }
  const std::vector<std::string> servers = bench_support::ServersFor(server);
  if (servers.empty() || seconds <= 0) {
    std::fprintf(stderr, "usage: format_capture_bench [--server both|pulseaudio|pipewire|current] [--seconds S]\n");
    return 2;
  }
  std::printf("capture from a null sink's monitor, 4 buffers of 20 ms, %.0f s a format\n", seconds);
  for (const std::string& kind : servers) {
    bench_support::SoundServer s(kind);
    std::string why;
    if (!s.Start(why)) {
      std::fprintf(stderr, "no %s server: %s\n", kind.c_str(), why.c_str());
      return 1;
    }
    std::printf("-- on a private %s server\n  %-26s %8s %11s %10s %6s %9s %15s\n", kind.c_str(), "format",
                "first", "audio",
                "dropped", "gaps", "OnData/s", "cpu per s audio");
    for (const Format& f : kFormats) Measure(f, seconds);
  }
  return 0;
}
