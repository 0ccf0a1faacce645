// The smallest capture buffers that lose nothing on a real server: for 2, 3
// and 9 buffers at 48 kHz, stereo, 16-bit, each buffer size from 16 bytes
// up is recorded for a while; the first that loses no byte is the answer,
// printed with the OnData calls a second it sustained and the processor
// time the process took.
//
//   eval "$(scripts/pulse-server.sh start)"
//   build/bench/lossless/lossless_capture_bench [--backend pulse|pipewire|alsa] [--sizes B,B,...]
//                                               [SECONDS] [SOURCE]
//
// SECONDS per run (60 by default); SOURCE a source name (the monitor of the
// server's orvanta_48k sink by default, else the server's default source).
// --backend: the backend (by default ORVANTA_AUDIO's, else the usual
// choice); alsa reaches SOURCE through libasound's pulse plugin, as its
// default device. --sizes: the buffer sizes to try, in order (by default
// 16 bytes up to 4096).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvanta/orvanta.h"
#include "platform/audio_service.h"
#include "platform/messages.h"

namespace {

using Clock = std::chrono::steady_clock;

double ProcessorSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

orvanta::TOVDev DeviceNamed(const std::string& name) {
  const platform::AudioDeviceList list = platform::ListAudioDevices();
  for (std::size_t i = 0; i < list.inputs.size() && i < 10; ++i)
    if (list.inputs[i].name == name) return static_cast<orvanta::TOVDev>(orvanta::wvDevice0 + i);
  return orvanta::wvMapper;
}

struct Run {
  bool opened = false;
  std::int64_t dropped = 0;
  std::int64_t gaps = 0;  // buffers that did not start where the last one ended
  double callsPerSecond = 0;
  double cpuPercent = 0;
};

Run Record(orvanta::TOVDev device, int buffers, int size, double seconds) {
  Run r;
  orvanta::TOrvantaIn in(nullptr);
  in.SetDevice(device);
  in.SetSamples(48000);
  in.SetChannels(2);
  in.SetSampleBits(16);
  in.SetMaxBuffers(static_cast<orvanta::TOVIBuffers>(buffers));
  in.SetBufferSize(size);
  long calls = 0;
  std::int64_t next = 0;
  in.SetOnData([&](orvanta::TObject*, char*, std::int32_t n) {
    ++calls;
    r.gaps += in.StreamPosition() != next;
    next = in.StreamPosition() + n;
  });
  if (!in.Open()) return r;
  r.opened = true;
  const double cpu0 = ProcessorSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    platform::WaitMessage(20);
    platform::ProcessMessages();
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpuPercent = 100 * (ProcessorSeconds() - cpu0) / wall;
  r.callsPerSecond = static_cast<double>(calls) / wall;
  r.dropped = in.DroppedBytes();
  in.Close();
  platform::ProcessMessages();
  return r;
}

// The alsa backend's default device: the pulse plugin, recording `source`
// on the server in PULSE_SERVER. Answers the file to remove after.
std::string RouteAlsaTo(const std::string& source) {
  const char* server = std::getenv("PULSE_SERVER");
  const std::string path = "/tmp/orvanta-lossless-" + std::to_string(getpid()) + ".asoundrc";
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return "";
  std::fprintf(f, "pcm.!default {\n  type pulse %s%s%s device \"%s\"\n}\n", server ? "server \"" : "",
               server ? server : "", server ? "\"" : "", source.c_str());
  std::fclose(f);
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::string backend;
  std::vector<int> sizes{16, 32, 64, 128, 256, 512, 1024, 2048, 4096};
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--backend" && i + 1 < argc) {
      backend = argv[++i];
      ok = ok && (backend == "pulse" || backend == "pipewire" || backend == "alsa");
    } else if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      for (const char* p = argv[++i]; *p;) {
        char* end;
        const long size = std::strtol(p, &end, 10);
        if (end == p || size <= 0) break;
        sizes.push_back(static_cast<int>(size));
        p = *end == ',' ? end + 1 : end;
      }
      ok = ok && !sizes.empty();
    } else {
      args.push_back(a);
    }
  }
  const double seconds = !args.empty() ? std::atof(args[0].c_str()) : 60;
  const std::string source = args.size() > 1 ? args[1] : "orvanta_48k.monitor";
  if (!ok || seconds <= 0 || args.size() > 2) {
    std::fprintf(stderr,
                 "usage: lossless_capture_bench [--backend pulse|pipewire|alsa] [--sizes B,B,...] [SECONDS] "
                 "[SOURCE]\n");
    return 2;
  }
  if (!backend.empty()) setenv("ORVANTA_AUDIO", backend.c_str(), 1);
  const char* chosen = std::getenv("ORVANTA_AUDIO");
  const bool throughAlsa = chosen && std::string(chosen) == "alsa";
  const std::string alsaConfig = throughAlsa ? RouteAlsaTo(source) : "";
  // Through ALSA the source is the default device.
  const orvanta::TOVDev device = throughAlsa ? orvanta::wvMapper : DeviceNamed(source);
  std::printf("backend %s, source %s, 48000 Hz stereo 16-bit, %.0f s a run\n",
              platform::AudioBackendName().c_str(),
              device == orvanta::wvMapper && !throughAlsa ? "default" : source.c_str(), seconds);
  std::printf("%8s %12s %10s %12s %8s %8s\n", "buffers", "BufferSize", "dropped", "OnData/s", "cpu %", "gaps");
  for (int buffers : {2, 3, 9}) {
    for (int size : sizes) {
      const Run r = Record(device, buffers, size, seconds);
      if (!r.opened) {
        std::fprintf(stderr, "cannot open the input device\n");
        if (!alsaConfig.empty()) std::remove(alsaConfig.c_str());
        return 1;
      }
      std::printf("%8d %12d %10lld %12.0f %8.1f %8lld%s\n", buffers, size, static_cast<long long>(r.dropped),
                  r.callsPerSecond, r.cpuPercent, static_cast<long long>(r.gaps),
                  r.dropped == 0 ? "  <- smallest lossless" : "");
      std::fflush(stdout);
      if (r.dropped == 0) break;
    }
  }
  if (!alsaConfig.empty()) std::remove(alsaConfig.c_str());
  return 0;
}
