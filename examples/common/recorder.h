// What the four examples share, so that each main.cpp shows only how its
// event loop drives Orvanta: the options, a TOrvantaIn that writes every
// block OnData delivers to a file, and the report their CI stage reads.
//
//   --seconds S        record S seconds (default 3)
//   --out FILE         where the recorded bytes go, in order (required)
//   --reopen-every MS  a timer of the host toolkit closes and reopens the
//                      input every MS milliseconds while it records
//   --quit-open        quit the host loop with the input still open
//   --bench            16-byte buffers, plus timed probe messages from another
//                      thread: prints processor time and delivery latency
//
// Everything here runs on the GUI thread, from the host loop, except the
// probe thread of --bench, which only posts.
#pragma once

#include <orvanta/orvanta.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace example {

struct Options {
  double seconds = 3;
  std::string out;
  int reopenMs = 0;
  bool quitOpen = false;
  bool bench = false;
};

// Toolkits take their own arguments out of argv first (Qt, GTK); what is
// left must be ours.
inline bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--seconds" && hasValue) {
      o.seconds = std::atof(argv[++i]);
    } else if (a == "--out" && hasValue) {
      o.out = argv[++i];
    } else if (a == "--reopen-every" && hasValue) {
      o.reopenMs = std::atoi(argv[++i]);
    } else if (a == "--quit-open") {
      o.quitOpen = true;
    } else if (a == "--bench") {
      o.bench = true;
    } else {
      std::fprintf(stderr, "%s: unknown or incomplete option '%s'\n", argv[0], a.c_str());
      o.out.clear();
      break;
    }
  }
  if (o.out.empty() || !(o.seconds > 0 && o.seconds < 86400) || o.reopenMs < 0) {
    std::fprintf(stderr,
                 "usage: %s --seconds S --out FILE [--reopen-every MS] [--quit-open] [--bench]\n"
                 "records S seconds from the default input while this program's own loop runs\n",
                 argv[0]);
    return false;
  }
  return true;
}

// Records from the default input (8000 Hz, 8-bit, mono) into Options::out.
// The program calls Start before its loop runs (and Finish at once if that
// fails), Reopen from a timer of its toolkit, and Finish after its loop has
// returned; quit() must make that loop return.
class Recorder {
 public:
  Recorder(const Options& o, std::function<void()> quit) : o_(o), quit_(std::move(quit)) {}
  ~Recorder() {
    if (file_) std::fclose(file_);
  }

  bool Start() {
    file_ = std::fopen(o_.out.c_str(), "wb");
    if (!file_) return Fail("cannot write " + o_.out + ": " + std::strerror(errno));
    target_ = static_cast<long>(o_.seconds * 8000 + 0.5);
    in_ = std::make_unique<orvanta::TOrvantaIn>(nullptr);
    if (o_.bench) {
      in_->SetBufferSize(16);  // a notification every 2 ms: the worst case
      in_->SetMaxBuffers(9);
      probe_ = std::make_unique<Probe>();
    }
    in_->SetOnOpen([this](orvanta::TObject*) { Event(); });
    in_->SetOnClose([this](orvanta::TObject*) { OnClose(); });
    in_->SetOnData([this](orvanta::TObject*, char* data, std::int32_t size) { OnData(data, size); });
    cpuStart_ = CpuSeconds();
    wallStart_ = std::chrono::steady_clock::now();
    return OpenInput();
  }

  // From a timer of the host toolkit: close and reopen while recording.
  void Reopen() {
    if (done_) return;
    in_->Close();
    if (!OpenInput()) quit_();
  }

  // After the host loop has returned, components still alive: nothing may
  // fire from here on. Returns the program's exit code.
  int Finish() {
    loopEnded_ = true;
    const double cpu = CpuSeconds() - cpuStart_;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart_).count();
    in_.reset();                         // closes the device if still open
    probe_.reset();
    platform::DispatchPendingMessages();  // what the closes posted: dropped
    if (file_ && std::fclose(file_) != 0) Fail("cannot write " + o_.out);
    file_ = nullptr;
    std::printf("segments:");
    for (long s : segments_) std::printf(" %ld", s);
    std::printf("\nevents after the loop ended: %d\n", stray_);
    if (o_.bench && probe_result_.count)
      std::printf("bench: %.1f ms processor per second; %ld OnData; probe latency median %.0f us, p99 %.0f us, max %.0f us\n",
                  1000 * cpu / wall, dataCalls_, probe_result_.median, probe_result_.p99, probe_result_.max);
    if (!done_ && !failed_) Fail("the loop ended before " + std::to_string(o_.seconds) + " s were recorded");
    return failed_ || stray_ || !done_ ? 1 : 0;
  }

  // The last block's peak, 0..1, for a level meter, and a call after each block.
  double level() const { return level_; }
  void SetOnBlock(std::function<void()> f) { onBlock_ = std::move(f); }

 private:
  // Timed messages posted from another thread every 2 ms, like a device's.
  struct Probe {
    std::vector<double> latencies;  // microseconds
    platform::HWND wnd = platform::AllocateHWnd([this](platform::TMessage& m) {
      if (m.Msg != platform::WM_USER) return;
      const auto sent = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m.LParam));
      latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
    });
    std::atomic<bool> stop{false};
    std::thread poster{[this] {
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        platform::PostMessage(wnd, platform::WM_USER, 0,
                              static_cast<platform::LPARAM>(std::chrono::steady_clock::now().time_since_epoch().count()));
      }
    }};
    ~Probe() {
      stop = true;
      poster.join();
      platform::DeallocateHWnd(wnd);
    }
  };
  struct ProbeResult {
    std::size_t count = 0;
    double median = 0, p99 = 0, max = 0;
  };

  static double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }

  bool Fail(const std::string& why) {
    std::fprintf(stderr, "example: %s\n", why.c_str());
    failed_ = true;
    return false;
  }

  bool OpenInput() {
    segments_.push_back(0);
    return in_->Open() || Fail("cannot open the default input");
  }

  void Event() {
    if (loopEnded_) ++stray_;
  }

  void OnData(const char* data, std::int32_t size) {
    Event();
    if (done_) {
      if (!o_.quitOpen) ++stray_;  // a block after Close: must not happen
      return;                      // (still open: the loop is on its way out)
    }
    ++dataCalls_;
    if (std::fwrite(data, 1, static_cast<std::size_t>(size), file_) != static_cast<std::size_t>(size)) {
      Fail("cannot write " + o_.out);
      Stop();
      return;
    }
    segments_.back() += size;
    total_ += size;
    int peak = 0;
    for (std::int32_t i = 0; i < size; ++i) peak = std::max(peak, std::abs(static_cast<unsigned char>(data[i]) - 128));
    level_ = peak / 128.0;
    if (onBlock_ && !o_.bench) onBlock_();  // the figures are the loop's, not the drawing's
    if (total_ >= target_) Stop();
  }

  void Stop() {
    done_ = true;
    if (probe_) probe_result_ = Summarize(probe_->latencies);
    if (o_.quitOpen) {
      quit_();  // with the input still open: Finish must close it quietly
      return;
    }
    in_->Close();  // the loop ends when OnClose arrives
  }

  void OnClose() {
    Event();
    if (done_) quit_();
  }

  static ProbeResult Summarize(std::vector<double> v) {
    ProbeResult r;
    r.count = v.size();
    if (v.empty()) return r;
    std::sort(v.begin(), v.end());
    r.median = v[v.size() / 2];
    r.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    r.max = v.back();
    return r;
  }

  Options o_;
  std::function<void()> quit_;
  std::function<void()> onBlock_;
  std::unique_ptr<orvanta::TOrvantaIn> in_;
  std::unique_ptr<Probe> probe_;
  ProbeResult probe_result_;
  std::FILE* file_ = nullptr;
  long target_ = 0;
  long total_ = 0;
  long dataCalls_ = 0;
  std::vector<long> segments_;
  double level_ = 0;
  bool done_ = false;
  bool failed_ = false;
  bool loopEnded_ = false;
  int stray_ = 0;
  double cpuStart_ = 0;
  std::chrono::steady_clock::time_point wallStart_;
};

}  // namespace example
