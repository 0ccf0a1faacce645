// soak: `orvanta echo` for an hour (or --minutes M) on the private sound
// server, with a signal whose every 8 bytes carry their own number, played
// into the input sink and recorded from the output sink's monitor. Prints
// every ten minutes and at the end: bytes that came back, bytes lost (frame
// numbers skipped), frames reordered or repeated, underruns (runs of
// silence inside the signal), and the echo process's resident memory from
// the first minute on, with its parts. The echo's input sink's monitor is
// recorded too: what was already lost or late there is not the echo's. The
// output's monitor is recorded twice, so that a glitch of one recorder is
// not taken for the echo's: the end says which losses and underruns both
// recorders saw and the echo's input did not, to set beside the echo's own
// last line (how often it ran dry, what its input lost).
// Needs the sinks of scripts/pulse-server.sh (8-bit 11025 Hz mono null
// sinks pass bytes through unchanged).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_service.h"

namespace {

constexpr int kRate = 11025;
constexpr int kFrame = 8;
constexpr std::uint8_t kSilence = 0x80;
const char* const kFormat = " --raw --format=u8 --rate=11025 --channels=1";

// One numbered frame: 0x55, the number (32-bit little-endian), the
// complements of its two low bytes, 0xAA. Silence never looks like one.
void MakeFrame(std::uint32_t n, std::uint8_t* f) {
  f[0] = 0x55;
  for (int i = 0; i < 4; ++i) f[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  f[5] = static_cast<std::uint8_t>(~f[1]);
  f[6] = static_cast<std::uint8_t>(~f[2]);
  f[7] = 0xAA;
}

bool ReadFrame(const std::uint8_t* f, std::uint32_t& n) {
  if (f[0] != 0x55 || f[7] != 0xAA || f[5] != static_cast<std::uint8_t>(~f[1]) ||
      f[6] != static_cast<std::uint8_t>(~f[2]))
    return false;
  n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint32_t{f[1 + i]} << (8 * i);
  return true;
}

// What the recorder saw, from the first frame on.
struct Figures {
  std::uint64_t frames = 0;        // frames that came back
  std::uint64_t lostFrames = 0;    // numbers skipped
  std::uint64_t backwards = 0;     // frames whose number is not above the last
  std::uint64_t garbage = 0;       // bytes that are neither a frame nor silence
  std::uint64_t underruns = 0;     // runs of silence between frames
  std::uint64_t silentBytes = 0;
  bool started = false;
  std::uint32_t last = 0;
  std::vector<double> underrunAt;  // seconds into the signal, the first few
  std::vector<double> lostAt;      // the same, for the first few losses
  std::vector<double> events;      // every loss or underrun (seconds into the signal)
};

void Event(Figures& f, double at) {
  if (f.events.size() < 100000) f.events.push_back(at);
}

class Parser {
 public:
  void Feed(const std::uint8_t* data, std::size_t n, Figures& f) {
    pending_.insert(pending_.end(), data, data + n);
    std::size_t at = 0;
    while (pending_.size() - at >= kFrame) {
      std::uint32_t number;
      if (ReadFrame(&pending_[at], number)) {
        if (f.started) {
          if (quiet_ > 0) {
            ++f.underruns;
            f.silentBytes += quiet_;
            if (f.underrunAt.size() < 10) f.underrunAt.push_back(static_cast<double>(number) * kFrame / kRate);
            Event(f, static_cast<double>(f.last) * kFrame / kRate);
          }
          if (number > f.last + 1) {
            if (f.lostAt.size() < 10) f.lostAt.push_back(static_cast<double>(f.last) * kFrame / kRate);
            if (quiet_ == 0) Event(f, static_cast<double>(f.last) * kFrame / kRate);
          }
          if (number > f.last) f.lostFrames += number - f.last - 1;
          else ++f.backwards;
        }
        f.started = true;
        f.last = number;
        ++f.frames;
        quiet_ = 0;
        at += kFrame;
        continue;
      }
      if (f.started) {
        if (pending_[at] == kSilence) ++quiet_;
        else ++f.garbage;
      }
      ++at;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

 private:
  std::vector<std::uint8_t> pending_;
  std::uint64_t quiet_ = 0;  // silence since the last frame (the tail after the end is not an underrun)
};

// The echo's resident memory, and its parts: private (heap, stacks), file
// pages (code), and shared memory (the sound server's blocks that libpulse
// maps and that count once they are touched).
struct Resident {
  long total = -1, anon = -1, file = -1, shared = -1;
};

Resident ResidentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  Resident r;
  auto field = [&](const char* name, long& to) {
    if (line.rfind(name, 0) == 0) to = std::atol(line.c_str() + std::strlen(name));
  };
  while (std::getline(f, line)) {
    field("VmRSS:", r.total);
    field("RssAnon:", r.anon);
    field("RssFile:", r.file);
    field("RssShmem:", r.shared);
  }
  return r;
}

// Resident memory over the run: at one minute in, and the lowest and
// highest seen after that (sampled every few seconds).
struct MemoryWatch {
  Resident start, now;
  long low = -1, high = -1;
  double lastSample = -1;
  void Sample(pid_t pid, double t) {
    if (t - lastSample < 5) return;
    lastSample = t;
    const Resident r = ResidentKiB(pid);
    if (r.total < 0) return;
    now = r;
    if (t < 60) return;
    if (start.total < 0) start = r;
    low = low < 0 ? r.total : std::min(low, r.total);
    high = std::max(high, r.total);
  }
};

int DeviceNumber(const std::vector<platform::AudioDeviceInfo>& list, const std::string& name) {
  for (std::size_t i = 0; i < list.size() && i < 10; ++i)
    if (list[i].name == name) return static_cast<int>(i);
  return -1;
}

// Starts `command` in a process group of its own; with `pipe` set, its
// standard output (reading) or input (writing) is a pipe to us.
pid_t Spawn(const std::string& command, FILE** pipe = nullptr, bool reading = true) {
  int ends[2] = {-1, -1};
  if (pipe && ::pipe(ends) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    if (pipe) {
      dup2(reading ? ends[1] : ends[0], reading ? 1 : 0);
      close(ends[0]);
      close(ends[1]);
    }
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child > 0) setpgid(child, child);
  if (pipe) {
    close(reading ? ends[1] : ends[0]);
    *pipe = fdopen(reading ? ends[0] : ends[1], reading ? "r" : "w");
  }
  return child;
}

void Stop(pid_t group) {
  if (group <= 0) return;
  kill(-group, SIGTERM);
  int status;
  waitpid(group, &status, 0);
}

void PrintTimes(const char* what, const std::vector<double>& at) {
  if (at.empty()) return;
  std::printf("%s", what);
  for (double t : at) std::printf(" %.1f s", t);
}

// What came in already broken (a feeder or a server that lost or paused
// before the echo heard it): recorded from the input sink's monitor, the
// echo's own input. The echo answers only for what the output adds.
void PrintHeard(const Figures& f) {
  std::printf("       the echo's input itself: lost %llu bytes, underruns %llu (%llu silent bytes)",
              static_cast<unsigned long long>(f.lostFrames * kFrame), static_cast<unsigned long long>(f.underruns),
              static_cast<unsigned long long>(f.silentBytes));
  PrintTimes("; first losses at", f.lostAt);
  PrintTimes("; first underruns at", f.underrunAt);
  std::printf("\n");
}

void Print(const char* when, double minutes, const Figures& f, const MemoryWatch& m) {
  const std::uint64_t sent = f.frames + f.lostFrames;
  std::printf("%-6s %6.1f min  bytes back %llu  lost %llu (%.4f%%)  reordered/repeated frames %llu  garbage bytes %llu"
              "  underruns %llu (%llu silent bytes)\n",
              when, minutes, static_cast<unsigned long long>(f.frames * kFrame),
              static_cast<unsigned long long>(f.lostFrames * kFrame), sent ? 100.0 * f.lostFrames / sent : 0.0,
              static_cast<unsigned long long>(f.backwards), static_cast<unsigned long long>(f.garbage),
              static_cast<unsigned long long>(f.underruns), static_cast<unsigned long long>(f.silentBytes));
  std::printf("       echo RSS at 1 min %ld KiB, since then %ld..%ld KiB (spread %ld KiB), now %ld KiB:"
              " private %ld -> %ld, files %ld -> %ld, shared memory %ld -> %ld\n",
              m.start.total, m.low, m.high, m.high - m.low, m.now.total, m.start.anon, m.now.anon, m.start.file,
              m.now.file, m.start.shared, m.now.shared);
  if (!f.lostAt.empty() || !f.underrunAt.empty()) {
    std::printf("      ");
    PrintTimes(" first losses at", f.lostAt);
    PrintTimes(" first underruns at", f.underrunAt);
    std::printf(" (seconds into the signal)\n");
  }
  std::fflush(stdout);
}

// Parses what a recorder hears until it ends.
void ReadAll(FILE* from, Figures& into, std::mutex& lock) {
  Parser p;
  std::vector<std::uint8_t> chunk(4096);
  for (;;) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), from);
    if (got == 0) break;
    std::lock_guard<std::mutex> g(lock);
    p.Feed(chunk.data(), got, into);
  }
}

bool Within(const std::vector<double>& events, double from, double to) {
  return std::any_of(events.begin(), events.end(), [&](double e) { return e >= from && e <= to; });
}

bool Near(const std::vector<double>& events, double at, double within) {
  return Within(events, at - within, at + within);
}

// Sorts the output's events: seen by one recorder only (that recorder's
// glitch); already in the echo's input (a frame lost or late on the way in
// comes out lost or late at the same place in the signal); at the moment
// the server glitched the echo's input too (the same wall-clock moment: the
// output then plays the signal about one echo delay, 0.05 to 0.5 s, before
// where the input's glitch lies), a stall of the server's that struck its
// other clients as well; and the rest, the echo's own.
void PrintWhose(const Figures& first, const Figures& second, const Figures& heard) {
  std::vector<double> oneOnly, cameIn, serverWide, own;
  auto sort = [&](double at, bool both) {
    if (!both) oneOnly.push_back(at);
    else if (Near(heard.events, at, 0.05)) cameIn.push_back(at);
    else if (Within(heard.events, at + 0.05, at + 0.5)) serverWide.push_back(at);
    else own.push_back(at);
  };
  for (double at : first.events) sort(at, Near(second.events, at, 0.05));
  for (double at : second.events)
    if (!Near(first.events, at, 0.05)) sort(at, false);
  std::printf("       events at the output (losses and underruns): %zu seen by one recorder only, %zu already in the"
              " echo's input, %zu when the server glitched the echo's input too, %zu the echo's own",
              oneOnly.size(), cameIn.size(), serverWide.size(), own.size());
  for (auto* v : {&own, &oneOnly, &serverWide})
    if (v->size() > 20) v->resize(20);
  PrintTimes("; the echo's own at", own);
  PrintTimes("; with the input's at", serverWide);
  PrintTimes("; one recorder only at", oneOnly);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 60;
  std::string inputSink = "orvanta_in", outputSink = "orvanta_out";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--minutes" && i + 1 < argc) minutes = std::atof(argv[++i]);
    else if (a == "--input-sink" && i + 1 < argc) inputSink = argv[++i];
    else if (a == "--output-sink" && i + 1 < argc) outputSink = argv[++i];
    else {
      std::fprintf(stderr, "usage: soak [--minutes M] [--input-sink NAME] [--output-sink NAME]\n");
      return 2;
    }
  }
  if (minutes <= 0) minutes = 60;
  signal(SIGPIPE, SIG_IGN);

  const platform::AudioDeviceList devices = platform::ListAudioDevices();
  const int in = DeviceNumber(devices.inputs, inputSink + ".monitor");
  const int out = DeviceNumber(devices.outputs, outputSink);
  if (devices.backend != "pulse" || in < 0 || out < 0) {
    std::fprintf(stderr, "soak: needs the pulse backend with %s.monitor and %s among devices 0..9\n",
                 inputSink.c_str(), outputSink.c_str());
    return 1;
  }

  FILE* recorder = nullptr;
  FILE* witness = nullptr;
  FILE* listener = nullptr;
  const pid_t listening = Spawn("exec pacat --record -d " + inputSink + ".monitor" + kFormat, &listener, true);
  FILE* player = nullptr;
  const pid_t recording = Spawn("exec pacat --record -d " + outputSink + ".monitor" + kFormat, &recorder, true);
  const pid_t witnessing = Spawn("exec pacat --record -d " + outputSink + ".monitor" + kFormat, &witness, true);
  const pid_t playing = Spawn("exec pacat --playback -d " + inputSink + kFormat, &player, false);
  if (recording < 0 || playing < 0 || listening < 0 || witnessing < 0 || !recorder || !witness || !player || !listener) {
    std::fprintf(stderr, "soak: cannot start pacat\n");
    return 1;
  }
  const double seconds = minutes * 60;
  const pid_t echo = Spawn("exec " ORVANTA_TOOL " echo --in " + std::to_string(in) + " --out " +
                           std::to_string(out) + " --seconds " + std::to_string(seconds + 30) + " >/dev/null");
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // The signal, paced by the player's pipe; it ends a little before the
  // echo so that what is in flight comes back.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    std::vector<std::uint8_t> chunk(kFrame * 256);
    std::uint32_t n = 0;
    const std::uint64_t frames = static_cast<std::uint64_t>(seconds * kRate / kFrame);
    while (!stop && n < frames) {
      for (std::size_t i = 0; i < chunk.size(); i += kFrame) MakeFrame(n++, &chunk[i]);
      if (std::fwrite(chunk.data(), 1, chunk.size(), player) != chunk.size()) break;
    }
    std::fflush(player);
  });

  Figures heard;
  std::mutex heardLock;
  std::thread listen(ReadAll, listener, std::ref(heard), std::ref(heardLock));
  Figures second;
  std::mutex secondLock;
  std::thread witnessed(ReadAll, witness, std::ref(second), std::ref(secondLock));
  auto printHeard = [&] {
    std::lock_guard<std::mutex> g(heardLock);
    PrintHeard(heard);
  };

  Figures f;
  Parser parser;
  const auto begin = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); };
  MemoryWatch memory;
  double nextReport = 600;
  std::vector<std::uint8_t> buffer(4096);
  while (elapsed() < seconds + 5) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), recorder);
    if (got == 0) break;
    parser.Feed(buffer.data(), got, f);
    const double t = elapsed();
    if (t < seconds) memory.Sample(echo, t);
    if (t >= nextReport) {
      Print("so far", t / 60, f, memory);
      printHeard();
      nextReport += 600;
    }
  }
  stop = true;
  Stop(echo);
  Stop(playing);  // unblocks a feeder still writing
  feeder.join();
  std::fclose(player);
  Stop(recording);
  std::fclose(recorder);
  Stop(witnessing);
  witnessed.join();
  std::fclose(witness);
  Stop(listening);  // ends the listener's reads
  listen.join();
  std::fclose(listener);
  Print("end", elapsed() / 60, f, memory);
  printHeard();
  PrintWhose(f, second, heard);
  return f.frames > 0 ? 0 : 1;
}
