/*
 * Sends a scripted click track through one playback stream and scans two recording streams for
 * loud samples, noting sample positions and delivery times that are later combined into seconds.
 * The stream callbacks run on libpulse's own thread and share the monitors and the script with the
 * public methods, which therefore hold the main loop's lock while they touch streams or results.
 * Start comes first, then PlayClicks; sink latencies and click times must be read before Stop,
 * which frees the loop they lock.
 */
#include "click_probe.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace echo_bench {

namespace {

// The script's click samples 0xF0 and 0x10 both lie 112 from the centre, well clear of this limit.
constexpr int kLoud = 64;                 // |sample - 0x80| above this is a click
constexpr std::uint64_t kGap = kRate / 10;  // a click follows at least 0.1 s of quiet
// The arrivals that place a click in time: those of the data from it to this
// many samples after it (0.3 s: some 60 deliveries at the probe's fragments).
// None from before it: cycles missed on the way only ever make later
// arrivals look late, so the earliest after the click still maps it right.
constexpr std::uint64_t kAfter = 3 * kRate / 10;

// Both monitors are stamped from this one monotonic clock, which makes their times comparable and
// immune to changes of the wall clock.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One byte is one sample in this format, so the code uses byte counts, buffer sizes and sample
// positions interchangeably. A wider format or a second channel would break that arithmetic.
pa_sample_spec ClickFormat() { return pa_sample_spec{PA_SAMPLE_U8, kRate, 1}; }

}  // namespace

ClickProbe::~ClickProbe() { Stop(); }

// Runs on the loop's thread and only wakes the waiter, which reads the new state for itself.
void ClickProbe::OnContextState(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<ClickProbe*>(userdata)->loop_, 0);
}

void ClickProbe::OnState(pa_stream*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<ClickProbe*>(userdata)->loop_, 0);
}

// Call with the loop locked: the wait releases the lock while it sleeps and holds it again on
// return. The state is read anew each time, because a signal may concern another stream.
bool ClickProbe::WaitReady(pa_stream* s) {
  for (;;) {
    pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) return true;
    if (!PA_STREAM_IS_GOOD(state)) return false;
    pa_threaded_mainloop_wait(loop_);
  }
}

// On failure, whatever was already created stays in the members for Stop, or the destructor, to
// release.
bool ClickProbe::Start(const std::string& inputSink, const std::string& outputSink, bool paced,
                       std::string& whyNot) {
  inputSink_ = inputSink;
  outputSink_ = outputSink;
  paced_ = paced;
  loop_ = pa_threaded_mainloop_new();
  // Named, so that the benchmark can leave the probe out of what the
  // components in the same process cost.
  if (loop_) pa_threaded_mainloop_set_name(loop_, kThreadName);
  if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) {
    whyNot = "cannot start a pulse main loop";
    return false;
  }
  pa_threaded_mainloop_lock(loop_);
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "orvanta echo probe");
  pa_context_set_state_callback(context_, OnContextState, this);
  // The null server name leaves the choice to libpulse's defaults, PULSE_SERVER among them.
  // Without autospawn, an absent server is an error instead of a newly started daemon.
  bool ok = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0;
  while (ok) {
    pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) ok = false;
    else pa_threaded_mainloop_wait(loop_);
  }
  if (!ok) whyNot = std::string("no sound server: ") + pa_strerror(pa_context_errno(context_));
  // The first failure ends the chain, so whyNot keeps the reason that belongs to it.
  ok = ok && OpenMonitor(in_, inputSink, whyNot) && OpenMonitor(out_, outputSink, whyNot);
  pa_threaded_mainloop_unlock(loop_);
  return ok;
}

bool ClickProbe::OpenMonitor(Monitor& m, const std::string& sink, std::string& whyNot) {
  m.probe = this;
  pa_sample_spec format = ClickFormat();
  m.stream = pa_stream_new(context_, "click probe", &format, nullptr);
  pa_stream_set_state_callback(m.stream, OnState, this);
  // Reading gets the monitor itself, whereas the state callback gets the probe. The pointer stays
  // valid because monitors are members of a class that cannot be copied.
  pa_stream_set_read_callback(m.stream, OnRead, &m);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // Integer division makes the paced fragment 55 bytes, just under 5 ms.
  attr.fragsize = paced_ ? kRate / 200 : static_cast<std::uint32_t>(-1);  // 5 ms, or what the source sends
  const std::string monitor = sink + ".monitor";
  const auto flags = paced_ ? PA_STREAM_ADJUST_LATENCY : PA_STREAM_NOFLAGS;
  if (pa_stream_connect_record(m.stream, monitor.c_str(), &attr, flags) < 0 ||
      !WaitReady(m.stream)) {
    whyNot = "cannot record " + monitor + ": " + pa_strerror(pa_context_errno(context_));
    return false;
  }
  return true;
}

void ClickProbe::OnRead(pa_stream* s, std::size_t, void* userdata) {
  auto& m = *static_cast<Monitor*>(userdata);
  // Taken before the samples are scanned, so the scan's own time does not make the delivery look
  // later.
  const double now = Now();
  const void* data;
  std::size_t n;
  // Zero bytes means the buffer is empty, and then nothing may be dropped. Null data with a length
  // is a hole: it is not scanned, but position still moves past it, so later onsets keep their
  // place.
  while (pa_stream_peek(s, &data, &n) == 0 && n > 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; data && i < n; ++i) {
      const bool loud = std::abs(static_cast<int>(bytes[i]) - 0x80) > kLoud;
      // The first loud sample resets quiet, so the rest of the same click adds no further onset.
      if (loud && m.quiet >= kGap) m.onsets.push_back(m.position + i);
      m.quiet = loud ? 0 : m.quiet + 1;
    }
    m.position += n;
    pa_stream_drop(s);
  }
  m.arrivals.push_back({m.position, now});
}

// At 0.6 s the interval is 6615 samples, so clicks start at 11025, 17640 and so on, and 25 of them
// make a script of 176400 samples, or 16 s. Clicks closer together than kGap would not be told
// apart.
bool ClickProbe::PlayClicks(int clicks, double intervalSeconds, std::string& whyNot) {
  const auto interval = static_cast<std::size_t>(intervalSeconds * kRate);
  script_.assign(static_cast<std::size_t>(kRate) + interval * static_cast<std::size_t>(clicks), 0x80);
  for (int c = 0; c < clicks; ++c) {
    const std::size_t at = static_cast<std::size_t>(kRate) + interval * static_cast<std::size_t>(c);
    for (std::size_t i = 0; i < 4; ++i) script_[at + i] = i % 2 ? 0x10 : 0xF0;
  }
  // Script and position are set without the lock, which works because the player that reads them
  // does not exist yet.
  scriptAt_ = 0;
  pa_threaded_mainloop_lock(loop_);
  pa_sample_spec format = ClickFormat();
  player_ = pa_stream_new(context_, "click player", &format, nullptr);
  pa_stream_set_state_callback(player_, OnState, this);
  pa_stream_set_write_callback(player_, OnWrite, this);
  pa_buffer_attr attr{};
  attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
  // Unpaced, the server's default queue (2 s), which asks the sink for no
  // short latency.
  attr.tlength = paced_ ? kRate / 10 : static_cast<std::uint32_t>(-1);
  const auto flags = paced_ ? PA_STREAM_ADJUST_LATENCY : PA_STREAM_NOFLAGS;
  const bool ok = pa_stream_connect_playback(player_, inputSink_.c_str(), &attr, flags, nullptr, nullptr) == 0 &&
                  WaitReady(player_);
  if (!ok) whyNot = "cannot play into " + inputSink_ + ": " + pa_strerror(pa_context_errno(context_));
  pa_threaded_mainloop_unlock(loop_);
  return ok;
}

// Supplies exactly the bytes asked for. With 100 script samples left and 5000 wanted, it writes
// 100 from the script, then 4096 and 804 of silence.
void ClickProbe::OnWrite(pa_stream* s, std::size_t bytes, void* userdata) {
  auto* self = static_cast<ClickProbe*>(userdata);
  // After the script, silence: the sink stays busy until the probe stops.
  static const std::vector<std::uint8_t> silence(4096, 0x80);
  while (bytes > 0) {
    const std::size_t left = self->script_.size() - self->scriptAt_;
    const std::uint8_t* from = left ? &self->script_[self->scriptAt_] : silence.data();
    const std::size_t n = std::min(bytes, left ? left : silence.size());
    // With no free callback libpulse copies the data, so the script and the silence remain ours.
    pa_stream_write(s, from, n, nullptr, 0, PA_SEEK_RELATIVE);
    self->scriptAt_ += left ? n : 0;
    bytes -= n;
  }
}

// A delivery ending 55 samples after an onset and arriving at 100.010 s puts that click at about
// 100.005 s. Later deliveries in the window count only if they imply an earlier start.
std::vector<double> ClickProbe::Times(const Monitor& m) const {
  pa_threaded_mainloop_lock(loop_);
  std::vector<double> times;
  for (std::uint64_t p : m.onsets) {
    double t0 = 1e300;
    for (const Arrival& a : m.arrivals)
      if (a.end > p && a.end <= p + kAfter) t0 = std::min(t0, a.at - static_cast<double>(a.end) / kRate);
    times.push_back(t0 + m.ahead + static_cast<double>(p) / kRate);
  }
  pa_threaded_mainloop_unlock(loop_);
  return times;
}

// Called once with the sink's data and once more to end the list, or with an error; only the end
// wakes the waiter. Without data, ahead keeps its former value.
void ClickProbe::OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto& m = *static_cast<Monitor*>(userdata);
  if (eol == 0 && info) m.ahead = static_cast<double>(info->configured_latency) / PA_USEC_PER_SEC;
  if (eol != 0) pa_threaded_mainloop_signal(m.probe->loop_, 0);
}

void ClickProbe::NoteSinkLatencies() {
  if (paced_) return;
  pa_threaded_mainloop_lock(loop_);
  const std::string sinks[] = {inputSink_, outputSink_};
  Monitor* monitors[] = {&in_, &out_};
  for (int i = 0; i < 2; ++i) {
    // The two queries run one after the other, each waited for until it is no longer running,
    // since other callbacks signal the same loop.
    pa_operation* op = pa_context_get_sink_info_by_name(context_, sinks[i].c_str(), OnSinkInfo, monitors[i]);
    while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    if (op) pa_operation_unref(op);
  }
  pa_threaded_mainloop_unlock(loop_);
}

void ClickProbe::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (!loop_) return;
  pa_threaded_mainloop_lock(loop_);
  for (pa_stream** s : {&in_.stream, &out_.stream, &player_}) {
    if (!*s) continue;
    // Callbacks are detached before disconnecting, so that no late event reaches the probe during
    // teardown.
    pa_stream_set_read_callback(*s, nullptr, nullptr);
    pa_stream_set_write_callback(*s, nullptr, nullptr);
    pa_stream_set_state_callback(*s, nullptr, nullptr);
    pa_stream_disconnect(*s);
    pa_stream_unref(*s);
    *s = nullptr;
  }
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  // The lock must be given up first: stopping waits for the loop's thread, which needs the lock to
  // finish.
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

}  // namespace echo_bench
