// How fast the components find their device again, on a private server of
// each kind:
//  - from the moment a killed server answers again (its socket is there) to
//    the first buffer a capture on the default device delivers after it;
//  - from `pactl set-default-sink` to the first sound of an output on the
//    default device, heard on the new default's monitor.
// Each figure is measured a few times; the median and the range are printed.
//
//   build/bench/recovery/recovery_bench [--server both|pulseaudio|pipewire] [--runs N]
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/orvanta.h"
#include "platform/audio_service.h"
#include "platform/messages.h"
#include "sound_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Pumps the loop until `done` or the timeout; false on timeout.
template <class Done>
bool RunUntil(Done done, Clock::duration timeout) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > end) return false;
    platform::WaitMessage(2);
    platform::ProcessMessages();
  }
  return true;
}

void Summary(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("  %-52s no figure\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("  %-52s median %6.1f ms (%.1f to %.1f, %zu runs)\n", what, ms[ms.size() / 2], ms.front(), ms.back(),
              ms.size());
}

std::string SocketPath() {
  const char* server = std::getenv("PULSE_SERVER");
  const std::string s = server ? server : "";
  return s.rfind("unix:", 0) == 0 ? s.substr(5) : s;
}

// From the server's return (its socket is there) to the first buffer after it.
std::vector<double> ServerReturn(bench_support::SoundServer& server, int runs) {
  std::vector<double> figures;
  for (int r = 0; r < runs; ++r) {
    orvanta::TOrvantaIn in(nullptr);
    in.SetSamples(11025);
    in.SetBufferSize(256);  // 23 ms
    in.SetMaxBuffers(3);
    bool away = false;
    std::optional<Clock::time_point> firstAfter;
    in.SetOnDeviceChange([&](orvanta::TObject*, orvanta::TOVServingChange c) {
      if (c == orvanta::scServerLost) away = true;
    });
    in.SetOnData([&](orvanta::TObject*, char*, std::int32_t) {
      if (away && !firstAfter) firstAfter = Clock::now();
    });
    if (!in.Open()) {
      std::printf("  (run %d: could not open)\n", r + 1);
      continue;
    }
    RunUntil([] { return false; }, 300ms);
    server.Kill();
    if (!RunUntil([&] { return away; }, 3s)) {
      std::printf("  (run %d: the loss was not noticed)\n", r + 1);
      continue;
    }
    // The socket's return, seen from a thread of its own while the loop runs.
    const std::string socket = SocketPath();
    std::atomic<bool> stop{false};
    std::atomic<long long> answeredAt{0};
    std::thread watcher([&] {
      struct stat st;
      while (!stop && stat(socket.c_str(), &st) == 0) std::this_thread::sleep_for(1ms);  // the old one may linger
      while (!stop && stat(socket.c_str(), &st) != 0) std::this_thread::sleep_for(1ms);
      answeredAt = Clock::now().time_since_epoch().count();
    });
    std::thread starter([&] { server.StartAgain(); });
    const bool back = RunUntil([&] { return firstAfter.has_value(); }, 15s);
    stop = true;
    starter.join();
    watcher.join();
    if (back && answeredAt)
      figures.push_back(Ms(*firstAfter - Clock::time_point(Clock::duration(answeredAt.load()))));
    else
      std::printf("  (run %d: no buffer after the server came back)\n", r + 1);
    in.Close();
    RunUntil([] { return false; }, 200ms);
  }
  return figures;
}

// From `pactl set-default-sink` to sound on the new default's monitor.
std::vector<double> DefaultMove(int runs) {
  std::vector<double> figures;
  const char* sinks[] = {"orvanta_48k", "orvanta_default"};
  for (int r = 0; r < runs; ++r) {
    const std::string from = sinks[r % 2], to = sinks[(r + 1) % 2];
    if (std::system(("pactl set-default-sink " + from).c_str()) != 0) continue;
    RunUntil([] { return false; }, 300ms);
    orvanta::TOrvantaOut out(nullptr);
    out.SetSamples(48000);
    out.SetChannels(2);
    out.SetSampleBits(16);
    orvanta::TOrvantaIn monitor(nullptr);
    monitor.SetSamples(48000);
    monitor.SetChannels(2);
    monitor.SetSampleBits(16);
    monitor.SetBufferSize(384);  // 2 ms
    monitor.SetMaxBuffers(6);
    monitor.SetDeviceName(to + ".monitor");
    std::optional<Clock::time_point> asked, heard;
    bool moved = false;
    monitor.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) {
      if (!asked || heard) return;
      for (std::int32_t i = 0; i < size; ++i)
        if (data[i] != 0) {
          heard = Clock::now();
          return;
        }
    });
    out.SetOnDeviceChange([&](orvanta::TObject*, orvanta::TOVServingChange c) { moved |= c == orvanta::scMoved; });
    // A tone, fed 100 ms at a time.
    std::vector<char> block(48000 / 10 * 4);
    for (std::size_t i = 0; i < block.size(); i += 2) block[i + 1] = static_cast<char>((i / 2) % 64 < 32 ? 0x20 : -0x20);
    out.SetOnDone([&](orvanta::TObject*) { out.Play(block.data(), static_cast<std::int32_t>(block.size())); });
    if (!out.Open() || !monitor.Open()) {
      std::printf("  (run %d: could not open)\n", r + 1);
      continue;
    }
    for (int k = 0; k < 3; ++k) out.Play(block.data(), static_cast<std::int32_t>(block.size()));
    RunUntil([] { return false; }, 500ms);
    asked = Clock::now();
    if (std::system(("pactl set-default-sink " + to).c_str()) != 0) continue;
    if (RunUntil([&] { return heard.has_value(); }, 3s)) {
      figures.push_back(Ms(*heard - *asked));
      std::printf("    %s -> %s: %.1f ms%s\n", from.c_str(), to.c_str(), figures.back(), moved ? "" : " (no move told)");
    }
    else
      std::printf("  (run %d: no sound on %s within 3 s; the stream was %smoved)\n", r + 1, to.c_str(),
                  moved ? "" : "not ");
    out.Close();
    monitor.Close();
    RunUntil([] { return false; }, 100ms);
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::string serverFlag = "both";
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--server") && i + 1 < argc) serverFlag = argv[++i];
    else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: recovery_bench [--server both|pulseaudio|pipewire] [--runs N]\n");
      return 2;
    }
  }
  setenv("ORVANTA_AUDIO", "pulse", 1);
  for (const std::string& kind : bench_support::ServersFor(serverFlag)) {
    if (kind == "current") continue;  // the server is killed: only a private one
    bench_support::SoundServer server(kind);
    std::string why;
    if (!server.Start(why)) {
      std::printf("%s: %s\n", kind.c_str(), why.c_str());
      continue;
    }
    std::printf("%s:\n", kind.c_str());
    Summary("server back to the first buffer after it", ServerReturn(server, runs));
    Summary("default sink moved to sound on the new one", DefaultMove(runs));
  }
  return 0;
}
