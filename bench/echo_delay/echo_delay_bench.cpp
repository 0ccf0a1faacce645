// How long a click takes through the echo path: TOrvantaIn (three 2048-byte
// buffers, 11025 Hz, 8-bit mono) hands each full buffer to TOrvantaOut.Play,
// as the demo does. Clicks go into one null sink; the input records its
// monitor, the output plays into a second sink, whose monitor the probe
// watches. Beside it, the same path through `pacat --record | pacat
// --playback` with the same buffer size, and the floor: one buffer's time.
//
// Needs a server with the sinks of scripts/pulse-server.sh, or starts its own
// (--server pulseaudio|pipewire|both; see README.md).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "click_probe.h"
#include "orvanta/orvanta.h"
#include "platform/audio_backend.h"
#include "platform/audio_service.h"
#include "platform/messages.h"
#include "process_usage.h"
#include "sound_server.h"

namespace {

using echo_bench::ClickProbe;
using echo_bench::kRate;

constexpr int kDefaultBufferSize = 2048;  // the demo's
constexpr int kBuffers = 3;

struct Options {
  int clicks = 25;
  double interval = 0.6;  // seconds; not a multiple of a buffer, so clicks land all over it
  std::string inputSink = "orvanta_in";
  std::string outputSink = "orvanta_out";
  bool orvanta = true;
  bool echo = true;
  bool pacat = true;
  bool baseline = true;
  bool loopback = true;
  // The Windows command through Wine's waveform service on the same server,
  // e.g. "/usr/lib/wine/wine64 build-win64/tools/orvanta/orvanta.exe".
  std::string windowsTool;
  std::string server = "current";
  // The probe runs the sinks at 5 ms (paced), or leaves them their own pace.
  bool pacedProbe = true;
  int bufferSize = kDefaultBufferSize;
  // Each buffer size and each backend of the components in turn (--buffer-size
  // 64,2048 --backend both): the native one beside PipeWire's PulseAudio side.
  std::vector<int> bufferSizes{kDefaultBufferSize};
  std::vector<std::string> backends{"pulse"};
};

struct Figures {
  int sent = 0;
  std::vector<double> delays;  // seconds
};

// Pairs each click on the input monitor with the first one on the output
// monitor that follows it within most of an interval.
Figures Measure(const ClickProbe& probe, int sent, double interval) {
  Figures f;
  f.sent = sent;
  const std::vector<double> in = probe.InputClicks(), out = probe.OutputClicks();
  for (double t : in) {
    auto echo = std::upper_bound(out.begin(), out.end(), t);
    if (echo != out.end() && *echo - t < interval * 0.9) f.delays.push_back(*echo - t);
  }
  return f;
}

void Print(const char* label, Figures f) {
  if (f.delays.empty()) {
    std::printf("%-34s no click came through (%d sent)\n", label, f.sent);
    return;
  }
  std::sort(f.delays.begin(), f.delays.end());
  const double median = f.delays[f.delays.size() / 2] * 1000;
  std::printf("%-34s median %6.1f ms  worst %6.1f ms  best %6.1f ms  (%zu of %d clicks)\n", label, median,
              f.delays.back() * 1000, f.delays.front() * 1000, f.delays.size(), f.sent);
}

int DeviceNumber(const std::vector<platform::AudioDeviceInfo>& list, const std::string& name) {
  for (std::size_t i = 0; i < list.size() && i < 10; ++i)
    if (list[i].name == name) return static_cast<int>(i);
  return -1;
}

// The alsa backend reaches the server through libasound's pulse plugin: its
// default device is routed to the sinks, and the devices are the mappers.
bool ThroughAlsa() {
  const char* b = std::getenv("ORVANTA_AUDIO");
  return b && std::string(b) == "alsa";
}

std::string RouteAlsaToTheServer(const Options& o) {
  const char* server = std::getenv("PULSE_SERVER");
  const std::string path = "/tmp/orvanta-echo-delay-" + std::to_string(getpid()) + ".asoundrc";
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return "";
  std::fprintf(f,
               "pcm.!default {\n  type asym\n"
               "  playback.pcm { type pulse %s%s%s device \"%s\" }\n"
               "  capture.pcm { type pulse %s%s%s device \"%s.monitor\" }\n}\n",
               server ? "server \"" : "", server ? server : "", server ? "\"" : "", o.outputSink.c_str(),
               server ? "server \"" : "", server ? server : "", server ? "\"" : "", o.inputSink.c_str());
  std::fclose(f);
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  return path;
}

// Runs the message loop until `seconds` have passed, waking as the orvanta
// command's loop does.
void Pump(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    platform::WaitMessage(50);
    platform::ProcessMessages();
  }
}

// What to report beside the delay: a process group's processor time and
// wake-ups (a command's path), or this process's without the probe's thread
// (the components' own path), or nothing.
struct Cost {
  pid_t group = 0;
  bool self = false;
  bench_support::Usage Read() const {
    if (group) return bench_support::UsageOfGroup(group);
    return bench_support::UsageOfThreadsBut(getpid(), echo_bench::kThreadName);
  }
  bool Wanted() const { return group != 0 || self; }
};

bool RunClicks(ClickProbe& probe, const Options& o, const char* label, const std::function<void()>& wait,
               Cost cost = {}) {
  std::string why;
  const auto t0 = std::chrono::steady_clock::now();
  const bench_support::Usage before = cost.Wanted() ? cost.Read() : bench_support::Usage{};
  const bench_support::Usage serverBefore = bench_support::ServerUsage();
  if (!probe.PlayClicks(o.clicks, o.interval, why)) {
    std::fprintf(stderr, "echo_delay: %s\n", why.c_str());
    return false;
  }
  wait();
  probe.NoteSinkLatencies();
  Print(label, Measure(probe, o.clicks, o.interval));
  if (cost.Wanted()) {
    const bench_support::Usage used = cost.Read() - before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-34s processor %5.2f %% of a core, %6.1f wake-ups/s\n", "", 100.0 * used.cpuSeconds / wall,
                static_cast<double>(used.wakeups) / wall);
    // A client that hands the server less to do is cheaper only if the
    // server's share does not grow by more: both, and the two together.
    const bench_support::Usage server = bench_support::ServerUsage() - serverBefore;
    if (server.cpuSeconds > 0)
      std::printf("%-34s server    %5.2f %% of a core; together %5.2f %%\n", "", 100.0 * server.cpuSeconds / wall,
                  100.0 * (used.cpuSeconds + server.cpuSeconds) / wall);
  }
  return true;
}

bool RunOrvanta(const Options& o) {
  const platform::AudioDeviceList devices = platform::ListAudioDevices();
  const char* wanted = std::getenv("ORVANTA_AUDIO");
  if (!wanted || devices.backend != wanted) {
    std::fprintf(stderr, "echo_delay: the %s backend does not serve (%s)\n", wanted ? wanted : "?",
                 devices.backend.c_str());
    return false;
  }
  const int in = ThroughAlsa() ? -1 : DeviceNumber(devices.inputs, o.inputSink + ".monitor");
  const int out = ThroughAlsa() ? -1 : DeviceNumber(devices.outputs, o.outputSink);
  if (!ThroughAlsa() && (in < 0 || out < 0)) {
    std::fprintf(stderr, "echo_delay: %s.monitor or %s is not among devices 0..9\n", o.inputSink.c_str(),
                 o.outputSink.c_str());
    return false;
  }
  ClickProbe probe;
  std::string why;
  if (!probe.Start(o.inputSink, o.outputSink, o.pacedProbe, why)) {
    std::fprintf(stderr, "echo_delay: %s\n", why.c_str());
    return false;
  }
  orvanta::TOrvantaIn capture(nullptr);
  orvanta::TOrvantaOut playback(nullptr);
  capture.SetSamples(kRate);
  capture.SetMaxBuffers(kBuffers);
  capture.SetBufferSize(o.bufferSize);
  capture.SetDevice(in < 0 ? orvanta::wvMapper : static_cast<orvanta::TOVDev>(orvanta::wvDevice0 + in));
  playback.SetSamples(kRate);
  playback.SetDevice(out < 0 ? orvanta::wvMapper : static_cast<orvanta::TOVDev>(orvanta::wvDevice0 + out));
  capture.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) {
    if (size == o.bufferSize) playback.Play(data, size);
  });
  if (!playback.Open() || !capture.Open()) {
    std::fprintf(stderr, "echo_delay: cannot open the components\n");
    return false;
  }
  Pump(0.5);
  const bool ok =
      RunClicks(probe, o, "TOrvantaIn -> TOrvantaOut", [&] { Pump(probe.ClickSpan() + 1.0); }, Cost{0, true});
  capture.Close();
  playback.Close();
  return ok;
}

// Clicks through a pipeline of other processes, started in a process group
// of its own and stopped after.
bool RunCommand(const Options& o, const char* label, const std::string& command, double settle) {
  ClickProbe probe;
  std::string why;
  if (!probe.Start(o.inputSink, o.outputSink, o.pacedProbe, why)) {
    std::fprintf(stderr, "echo_delay: %s\n", why.c_str());
    return false;
  }
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child < 0) return false;
  setpgid(child, child);
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  const bool ok = RunClicks(
      probe, o, label,
      [&] { std::this_thread::sleep_for(std::chrono::duration<double>(probe.ClickSpan() + 1.0)); },
      Cost{child, false});
  kill(-child, SIGTERM);
  int status;
  waitpid(child, &status, 0);
  return ok;
}

bool RunPacat(const Options& o) {
  const std::string format = " --raw --format=u8 --rate=11025 --channels=1 --latency=" + std::to_string(o.bufferSize);
  return RunCommand(o, "pacat --record | pacat --playback",
                    "exec pacat --record -d " + o.inputSink + ".monitor" + format + " | exec pacat --playback -d " +
                        o.outputSink + format,
                    0.5);
}

// The orvanta command's echo, the same path as a separate program.
bool RunEchoCommand(const Options& o) {
  const platform::AudioDeviceList devices = platform::ListAudioDevices();
  const int in = ThroughAlsa() ? -1 : DeviceNumber(devices.inputs, o.inputSink + ".monitor");
  const int out = ThroughAlsa() ? -1 : DeviceNumber(devices.outputs, o.outputSink);
  if (!ThroughAlsa() && (in < 0 || out < 0)) return false;
  auto device = [](int n) { return n < 0 ? std::string("default") : std::to_string(n); };
  return RunCommand(o, "orvanta echo",
                    "exec " ORVANTA_TOOL " echo --buffer-size " + std::to_string(o.bufferSize) + " --in " +
                        device(in) + " --out " + device(out),
                    0.5);
}

// The Windows command's echo through Wine, whose waveform service plays and
// records through the same server; the default devices are routed to the sinks.
bool RunWindowsEchoCommand(const Options& o) {
  return RunCommand(o, "orvanta.exe echo (Wine)",
                    "ORVANTA_AUDIO=winmm PULSE_SOURCE=" + o.inputSink + ".monitor PULSE_SINK=" + o.outputSink + " exec " + o.windowsTool +
                        " echo --buffer-size " + std::to_string(o.bufferSize),
                    3.0);
}

// The least libpulse client that echoes whole buffers.
bool RunBaseline(const Options& o) {
  return RunCommand(o, "minimal libpulse client",
                    "exec " ORVANTA_BASELINE " --source " + o.inputSink + ".monitor --sink " + o.outputSink +
                        " --bytes " + std::to_string(o.bufferSize),
                    0.5);
}

// The server's own loopback module at its default settings.
bool RunLoopback(const Options& o) {
  const std::string load = "pactl load-module module-loopback source=" + o.inputSink +
                           ".monitor sink=" + o.outputSink + " 2>/dev/null";
  FILE* p = popen(load.c_str(), "r");
  if (!p) return false;
  char index[32] = {};
  const bool loaded = std::fgets(index, sizeof index, p) != nullptr;
  pclose(p);
  if (!loaded) {
    std::fprintf(stderr, "echo_delay: module-loopback could not be loaded\n");
    return false;
  }
  // It steers its latency toward the target for a while after loading.
  const bool ok = RunCommand(o, "module-loopback (defaults)", "exec sleep 3600", 3.0);
  const std::string unload = "pactl unload-module " + std::string(index);
  return std::system(unload.c_str()) == 0 && ok;
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--clicks" && value) o.clicks = std::max(1, std::atoi(argv[++i]));
    else if (a == "--interval" && value) o.interval = std::max(0.3, std::atof(argv[++i]));
    else if (a == "--input-sink" && value) o.inputSink = argv[++i];
    else if (a == "--output-sink" && value) o.outputSink = argv[++i];
    else if (a == "--windows-tool" && value) o.windowsTool = argv[++i];
    else if (a == "--unpaced-probe") o.pacedProbe = false;
    else if (a == "--buffer-size" && value) {
      o.bufferSizes.clear();
      for (const char* p = argv[++i]; *p;) {
        char* end;
        o.bufferSizes.push_back(std::clamp(static_cast<int>(std::strtol(p, &end, 10)), 64, 65536));
        p = *end == ',' ? end + 1 : end + std::strlen(end);
      }
      if (o.bufferSizes.empty()) return false;
    } else if (a == "--backend" && value) {
      o.backends.clear();
      for (const char* p = argv[++i]; *p;) {
        const char* end = std::strchr(p, ',');
        const std::string one(p, end ? static_cast<std::size_t>(end - p) : std::strlen(p));
        if (one == "both") o.backends.insert(o.backends.end(), {"pulse", "pipewire"});
        else if (one == "pulse" || one == "pipewire" || one == "alsa") o.backends.push_back(one);
        else return false;
        p = end ? end + 1 : p + std::strlen(p);
      }
      if (o.backends.empty()) return false;
    }
    else if (a == "--server" && value && !bench_support::ServersFor(value).empty()) o.server = argv[++i];
    else if (a == "--only" && value) {
      const std::string which = argv[++i];
      o.orvanta = which == "orvanta";
      o.echo = which == "echo";
      o.pacat = which == "pacat";
      o.baseline = which == "baseline";
      o.loopback = which == "loopback";
    } else {
      std::fprintf(stderr,
                   "usage: echo_delay [--clicks N] [--interval S] [--only orvanta|echo|pacat|baseline|loopback]\n"
                   "                  [--input-sink NAME] [--output-sink NAME] [--windows-tool COMMAND]\n"
                   "                  [--server current|pulseaudio|pipewire|both] [--unpaced-probe]\n"
                   "                  [--buffer-size BYTES[,BYTES...]] [--backend pulse|pipewire|alsa|both[,...]]\n");
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const char* asked = std::getenv("ORVANTA_AUDIO"); asked && *asked) o.backends = {asked};
  if (!Parse(argc, argv, o)) return 2;
  if (o.server == "current" && !std::getenv("PULSE_SERVER"))
    std::fprintf(stderr, "echo_delay: PULSE_SERVER is not set; trying the default server\n");
  bool ok = true;
  for (const std::string& kind : bench_support::ServersFor(o.server)) {
    bench_support::SoundServer server(kind);
    std::string why;
    if (!server.Start(why)) {
      std::fprintf(stderr, "echo_delay: %s\n", why.c_str());
      ok = false;
      continue;
    }
    if (kind != "current") std::printf("-- on a private %s server\n", kind.c_str());
    for (const int size : o.bufferSizes) {
      o.bufferSize = size;
      std::printf("echo delay over %d clicks, %d x %d-byte buffers at %d Hz, 8-bit mono\n", o.clicks, kBuffers,
                  o.bufferSize, kRate);
      std::printf("%-34s %6.1f ms (one buffer: %d / %d s)\n", "floor", 1000.0 * o.bufferSize / kRate, o.bufferSize,
                  kRate);
      for (const std::string& backend : o.backends) {
        // The components here and the orvanta command (which inherits it).
        setenv("ORVANTA_AUDIO", backend.c_str(), 1);
        const std::string alsaConfig = backend == "alsa" ? RouteAlsaToTheServer(o) : "";
        platform::audio::ResetBackendChoice();
        if (o.backends.size() > 1) std::printf("-- through the %s backend\n", backend.c_str());
        if (o.orvanta) ok = RunOrvanta(o) && ok;
        if (o.echo) ok = RunEchoCommand(o) && ok;
        if (!alsaConfig.empty()) {
          unsetenv("ALSA_CONFIG_PATH");
          std::remove(alsaConfig.c_str());
        }
        std::fflush(stdout);
      }
      if (o.backends.size() > 1) std::printf("-- other programs\n");
      if (o.echo && !o.windowsTool.empty()) ok = RunWindowsEchoCommand(o) && ok;
      if (o.baseline) ok = RunBaseline(o) && ok;
      if (o.pacat) ok = RunPacat(o) && ok;
      if (o.loopback) ok = RunLoopback(o) && ok;
      std::fflush(stdout);
    }
  }
  platform::audio::ResetBackendChoice();
  return ok ? 0 : 1;
}
