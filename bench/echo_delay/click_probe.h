// The measuring side of the echo benchmark, on a libpulse connection of its
// own: plays clicks into the input sink and finds them on the monitors of
// the input and the output sink.
//
// Both monitors are null-sink monitors driven by the same clock, so a sample
// position on either maps to time as t0 + position / rate. Each recorder
// estimates its t0 for each click from the earliest (least delayed) arrival
// of its data in the moments after that click, which removes the jitter of
// when the fragments happen to be delivered. Not over the whole run: a sink
// whose graph misses cycles (PipeWire's null sinks on a busy machine) falls
// behind real time by what it missed, so a mapping taken once would move
// every later click by that much.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace echo_bench {

constexpr int kRate = 11025;
// The name of the probe's own libpulse thread.
constexpr const char* kThreadName = "click-probe";

class ClickProbe {
 public:
  ClickProbe() = default;
  ~ClickProbe();
  ClickProbe(const ClickProbe&) = delete;
  ClickProbe& operator=(const ClickProbe&) = delete;

  // Connects and starts recording both monitors; false with a reason.
  // Paced, the probe records in 5 ms fragments and plays with a short queue,
  // which runs both sinks at 5 ms; unpaced, it asks the sinks for no latency,
  // so that they keep the pace the server and the path under test give them
  // (arrivals then come a sink period apart, and place the clicks as well
  // as the sinks' periods are alike).
  bool Start(const std::string& inputSink, const std::string& outputSink, bool paced, std::string& whyNot);
  // Plays `clicks` clicks, `intervalSeconds` apart, after a second of silence.
  bool PlayClicks(int clicks, double intervalSeconds, std::string& whyNot);
  // Seconds from PlayClicks until the last click has gone in.
  double ClickSpan() const { return static_cast<double>(script_.size()) / kRate; }
  // Unpaced: notes how far ahead of the clock each sink renders (its
  // configured latency, which the path under test may have set), to be
  // called while the path still runs. A null sink hands its monitor a whole
  // period ahead, so the clicks are placed that much earlier on each.
  void NoteSinkLatencies();
  void Stop();

  // Click onsets on each monitor, in seconds on the common timeline.
  std::vector<double> InputClicks() const { return Times(in_); }
  std::vector<double> OutputClicks() const { return Times(out_); }

  // Data that reached the probe: samples received in all by then, and when.
  struct Arrival {
    std::uint64_t end;
    double at;
  };
  // One monitor: onset positions and the arrivals that map them to time.
  struct Monitor {
    ClickProbe* probe = nullptr;
    pa_stream* stream = nullptr;
    std::uint64_t position = 0;  // samples received
    std::uint64_t quiet = 0;     // samples of silence since the last loud one
    std::vector<Arrival> arrivals;
    std::vector<std::uint64_t> onsets;
    double ahead = 0;  // seconds the sink renders ahead (unpaced only)
  };

 private:
  bool OpenMonitor(Monitor& m, const std::string& sink, std::string& whyNot);
  std::vector<double> Times(const Monitor& m) const;
  bool WaitReady(pa_stream* s);
  static void OnRead(pa_stream* s, std::size_t, void* userdata);
  static void OnWrite(pa_stream* s, std::size_t bytes, void* userdata);
  static void OnState(pa_stream*, void* userdata);
  static void OnContextState(pa_context*, void* userdata);
  static void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  Monitor in_, out_;
  pa_stream* player_ = nullptr;
  std::string inputSink_, outputSink_;
  bool paced_ = true;
  std::vector<std::uint8_t> script_;
  std::size_t scriptAt_ = 0;
};

}  // namespace echo_bench
