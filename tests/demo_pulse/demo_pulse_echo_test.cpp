// The real demo on a private Xvfb, its devices on the private PulseAudio
// server: noise played into the input sink must come out of the output sink,
// echoed by the demo, and move the trace while it plays.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "correlation.h"
#include "demo/demo_session.h"
#include "timed_recorder.h"
#include "toolkit/colors.h"

namespace {

using namespace std::chrono_literals;
using demo_pulse::kRate;

using xtest::kClose;
using xtest::kOpen;
using xtest::kWave;
using xtest::OutlineDrawn;

// Pixels inside the paint box's outline that are not its background: the
// strokes of the trace.
int StrokePixels(const xtest::Shot& s, const xtest::Box& wave) {
  int n = 0;
  for (int y = wave.y + 1; y < wave.y + wave.h - 1; ++y)
    for (int x = wave.x + 1; x < wave.x + wave.w - 1; ++x) n += s.at(x, y) != toolkit::clWindow;
  return n;
}

std::vector<std::uint32_t> BoxPixels(const xtest::Shot& s, const xtest::Box& wave) {
  std::vector<std::uint32_t> p;
  for (int y = wave.y; y < wave.y + wave.h; ++y)
    for (int x = wave.x; x < wave.x + wave.w; ++x) p.push_back(s.at(x, y));
  return p;
}

// The lengths of the runs of zero bytes, in order.
std::vector<std::size_t> ZeroRuns(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::size_t> runs;
  for (auto at = bytes.begin(); (at = std::find(at, bytes.end(), 0)) != bytes.end();) {
    const auto end = std::find_if(at, bytes.end(), [](std::uint8_t b) { return b != 0; });
    runs.push_back(static_cast<std::size_t>(end - at));
    at = end;
  }
  return runs;
}

// White noise that is never the silence value, so that every column of the
// trace shows a stroke, and never 0, so that a zero byte on the output is
// padding that a server added (in 8-bit data a loud click).
std::vector<std::uint8_t> Noise(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  std::uint32_t x = 20240607u;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
    if (b == 128) b = 129;
    if (b == 0) b = 1;
  }
  return bytes;
}

// Polls until `recorder` has recorded 0.1 s past where `signal` ends in it,
// for at most 10 s.
void WaitUntilPast(const demo_pulse::TimedRecorder& recorder, const std::vector<std::uint8_t>& signal) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::uint8_t> bytes = recorder.Bytes();
    const demo_pulse::Passage p = demo_pulse::FollowSignal(bytes, signal);
    if (p.start >= 0 && static_cast<std::size_t>(p.start) + signal.size() + kRate / 10 <= bytes.size()) return;
    std::this_thread::sleep_for(100ms);
  }
}

// The demo through PipeWire's own protocol (ORVANTA_AUDIO=pipewire), on a
// PipeWire server only; through ALSA's pulse plugin to the server
// (ORVANTA_AUDIO=alsa); else through the PulseAudio protocol.
bool Asked(const char* backend) {
  const char* audio = std::getenv("ORVANTA_AUDIO");
  return audio && std::string(audio) == backend;
}
bool Native() { return Asked("pipewire"); }
bool ThroughAlsa() { return Asked("alsa"); }

// Runs pactl against `server`; its output.
std::string Pactl(const std::string& server, const std::string& args) {
  std::string out;
  if (std::FILE* pipe = popen(("PULSE_SERVER='" + server + "' pactl " + args + " 2>/dev/null").c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) out += line;
    pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class DemoOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* server = std::getenv("PULSE_SERVER");
    if (!server || !*server) GTEST_SKIP() << "PULSE_SERVER is not set (start one with scripts/pulse-server.sh)";
    const char* kind = std::getenv("ORVANTA_SOUND_SERVER");
    const bool pipewire = kind && std::string(kind) == "pipewire";
    if (Native() && !pipewire) GTEST_SKIP() << "the native pass is for PipeWire";
    server_ = server;
    demo_ = std::make_unique<xtest::DemoSession>("demo-pulse");
  }

  void TearDown() override {
    // The server's own defaults again, for the tests after this one.
    if (!oldSink_.empty()) Pactl(server_, "set-default-sink '" + oldSink_ + "'");
    if (!oldSource_.empty()) Pactl(server_, "set-default-source '" + oldSource_ + "'");
  }

  // `pick`: the demo opens the default devices, and libpulse lets these
  // variables pick them; without, the server's defaults serve. A native
  // client has no such variables: the server's defaults are set instead.
  void StartDemo(bool pick = true) {
    if (pick && Native()) {
      oldSink_ = Pactl(server_, "get-default-sink");
      oldSource_ = Pactl(server_, "get-default-source");
      Pactl(server_, "set-default-sink orvanta_out");
      Pactl(server_, "set-default-source orvanta_in.monitor");
    }
    const char* native = std::getenv("PIPEWIRE_RUNTIME_DIR");
    std::string alsaConfig;
    if (ThroughAlsa()) {
      // ALSA's default is the plugin, to the sinks the test listens on.
      alsaConfig = demo_->Temp("asound.conf");
      std::ofstream(alsaConfig) << "pcm.!default {\n  type asym\n"
                                << "  playback.pcm { type pulse server \"" << server_ << "\" device \"orvanta_out\" }\n"
                                << "  capture.pcm { type pulse server \"" << server_
                                << "\" device \"orvanta_in.monitor\" }\n}\n";
    }
    std::string why;
    ASSERT_TRUE(demo_->Start(
        {
            {"ORVANTA_AUDIO", Native() ? "pipewire" : ThroughAlsa() ? "alsa" : "pulse"},
            {"ALSA_CONFIG_PATH", alsaConfig},
            {"PULSE_SERVER", server_},
            {"PIPEWIRE_RUNTIME_DIR", native ? native : ""},
            {"PULSE_SOURCE", pick ? "orvanta_in.monitor" : ""},
            {"PULSE_SINK", pick ? "orvanta_out" : ""},
            {"ORVANTA_VIRTUAL_INPUT", ""},
            {"ORVANTA_VIRTUAL_OUTPUT", ""},
        },
        why))
        << why;
  }

  std::string server_;
  std::string oldSink_, oldSource_;
  std::unique_ptr<xtest::DemoSession> demo_;
};

TEST_F(DemoOnPulse, EchoesTheInputSinkToTheOutputSinkAndTracesIt) {
  // 2.5 s of noise: long enough for two screenshots well apart while the
  // demo captures it.
  const std::vector<std::uint8_t> signal = Noise(kRate * 5 / 2);
  const std::string signalPath = demo_->Temp("signal.raw");
  std::ofstream(signalPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(signal.data()), static_cast<std::streamsize>(signal.size()));

  StartDemo();
  // The form scales its controls to the text height the system measures
  // (Wine's stand-in font is a pixel shorter than the one it was laid out for).
  const int textHeight = xtest::MeasuredTextHeight(demo_->WaitForShot(xtest::FormDrawn));
  const xtest::Box wave = xtest::Scaled(kWave, textHeight);
  const auto outlined = [&](const xtest::Shot& s) { return xtest::OutlineDrawnAt(s, wave); };

  const std::map<std::string, std::string> pacatEnv{
      {"PULSE_SERVER", server_}, {"PULSE_SOURCE", ""}, {"PULSE_SINK", ""}};
  demo_pulse::TimedRecorder input("orvanta_in.monitor", pacatEnv, ::testing::TempDir());
  demo_pulse::TimedRecorder output("orvanta_out.monitor", pacatEnv, ::testing::TempDir());

  demo_->ClickAt(xtest::Scaled(kOpen, textHeight));
  const xtest::Shot running = demo_->WaitForShot(outlined, 10s);
  if (!outlined(running)) demo_->Keep(running, "running");
  ASSERT_TRUE(outlined(running)) << "no trace after Open; " << demo_->Errors();
  // Both streams settle before the signal starts; the sinks carry silence,
  // which draws one flat trace over and over.
  const std::optional<xtest::Shot> quiet = demo_->WaitForStill(500ms);
  ASSERT_TRUE(quiet.has_value()) << "the trace keeps moving on silence";
  EXPECT_EQ(StrokePixels(*quiet, wave), 0) << "silence draws strokes";

  xtest::Process player({"pacat", "--playback", "--raw", "--device=orvanta_in", "--format=u8",
                         "--rate=" + std::to_string(kRate), "--channels=1", "--latency-msec=100",
                         "--client-name=orvanta-demo-pulse-test", signalPath},
                        pacatEnv);
  // Noise strokes nearly every column, some 30 pixels on average.
  constexpr int kNoisy = 3000;
  const auto noisy = [&](const xtest::Shot& s) { return StrokePixels(s, wave) >= kNoisy; };
  const xtest::Shot first = demo_->WaitForShot(noisy, 5s);
  const xtest::Shot second = demo_->WaitForShot(
      [&](const xtest::Shot& s) { return noisy(s) && BoxPixels(s, wave) != BoxPixels(first, wave); }, 2s);
  EXPECT_GE(StrokePixels(first, wave), kNoisy) << "the trace does not show the signal";
  EXPECT_GE(StrokePixels(second, wave), kNoisy) << "the trace does not show the signal";
  EXPECT_NE(BoxPixels(first, wave), BoxPixels(second, wave)) << "the trace stands still while the signal plays";
  if (HasFailure()) demo_->Keep(first, "first"), demo_->Keep(second, "second");

  EXPECT_EQ(player.Wait(15s), 0) << "pacat did not play the signal";
  // The echo's tail follows the input by the demo's delay: both recordings
  // go on until they hold the whole signal and a little beyond it.
  WaitUntilPast(input, signal);
  WaitUntilPast(output, signal);
  const std::vector<std::uint8_t> in = input.Stop();
  const std::vector<std::uint8_t> out = output.Stop();
  std::remove(signalPath.c_str());

  demo_->ClickAt(xtest::Scaled(kClose, textHeight));
  const auto code = demo_->Close();
  ASSERT_TRUE(code.has_value()) << "still running after the close request";
  EXPECT_EQ(*code, 0) << demo_->Errors();

  const demo_pulse::Passage sent = demo_pulse::FollowSignal(in, signal);
  const demo_pulse::Passage echoed = demo_pulse::FollowSignal(out, signal);
  ASSERT_GE(sent.start, 0) << "the signal never reached the input sink (" << in.size() << " bytes recorded)";
  ASSERT_GE(echoed.start, 0) << "no echo on the output sink (" << out.size() << " bytes recorded)";
  // The demo plays every buffer as it comes, with nothing in reserve, so a
  // buffer handed over late leaves a gap of some milliseconds and moves the
  // rest a little; a piece across such a gap is lost, but most must come.
  EXPECT_GE(echoed.found * 4, echoed.pieces * 3)
      << "the echo loses much of the signal: " << echoed.found << " of " << echoed.pieces
      << " pieces found in order; slips:" << echoed.slips;

  const double lag = (output.FirstSampleTime() + static_cast<double>(echoed.start) / kRate) -
                     (input.FirstSampleTime() + static_cast<double>(sent.start) / kRate);
  std::printf("echo: %d of %d pieces in order (input %d), slips:%s delay through the demo %.3f s\n", echoed.found,
              echoed.pieces, sent.found, echoed.slips.empty() ? " none;" : echoed.slips.c_str(), lag);
  // Capture and playback run without a break, so every byte waits at least
  // for its buffer of 2048 bytes to fill (0.19 s); a second or more would
  // mean buffers held back.
  EXPECT_GT(lag, 0.15);
  EXPECT_LT(lag, 1.0);

  // From before Open until after the echo's tail the output carries the echo
  // or silence (0x80), never a zero byte of its own: not when the streams
  // start, between buffers, or when the signal ends. (A whole-period server
  // pads the start and end of the player's stream into the input sink with
  // zero bytes; the echo carries those faithfully, so they are discounted.)
  // Another platform's sound layer (the Windows demo under Wine, which pads
  // 8-bit underruns with zero bytes) is not ours to judge: its runs are shown.
  const bool ourBackend = !std::getenv("ORVANTA_DEMO_COMMAND");
  std::multiset<std::size_t> zerosIn;
  for (std::size_t run : ZeroRuns(in)) zerosIn.insert(run);
  for (std::size_t run : ZeroRuns(out)) {
    const auto match = zerosIn.find(run);
    if (match != zerosIn.end())
      zerosIn.erase(match);
    else if (ourBackend)
      ADD_FAILURE() << "a run of " << run << " zero bytes in the output sink that the input did not have";
    else
      std::printf("note: a run of %zu zero bytes in the output sink that the input did not have\n", run);
  }
}

// A private server of the kind under test (ORVANTA_SOUND_SERVER), killed
// and started again in the same folder, so at the same address.
class RestartableServer {
 public:
  RestartableServer() {
    char pattern[] = "/tmp/orvanta-demo-restart-XXXXXX";
    if (mkdtemp(pattern)) dir_ = pattern;
  }
  ~RestartableServer() {
    if (!dir_.empty()) Script("stop");
  }
  bool Start() {
    const std::string out = Script("start");
    const std::string key = "PULSE_SERVER=";
    const auto at = out.find(key);
    if (at == std::string::npos) return false;
    address_ = out.substr(at + key.size(), out.find('\n', at) - at - key.size());
    return true;
  }
  void Kill() {
    std::ifstream file(dir_ + "/server.pid");
    pid_t pid = 0;
    if (file >> pid && pid > 0) kill(pid, SIGKILL);
  }
  const std::string& address() const { return address_; }

 private:
  std::string Script(const char* verb) {
    const char* kind = std::getenv("ORVANTA_SOUND_SERVER");
    const bool pipewire = kind && std::string(kind) == "pipewire";
    // The demo's devices are the defaults, as on a desktop: they come back
    // with the server.
    const std::string defaults = "ORVANTA_DEFAULT_SINK=orvanta_out ORVANTA_DEFAULT_SOURCE=orvanta_in.monitor ";
    const std::string command =
        defaults + (pipewire ? "ORVANTA_PIPEWIRE_DIR='" + dir_ + "' sh '" ORVANTA_PIPEWIRE_SCRIPT "' " + verb
                             : "ORVANTA_PULSE_DIR='" + dir_ + "' sh '" ORVANTA_PULSE_SCRIPT "' " + verb);
    std::string out;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, pipe)) out += line;
      pclose(pipe);
    }
    return out;
  }
  std::string dir_, address_;
};

TEST_F(DemoOnPulse, KeepsEchoingAcrossAServerRestart) {
  RestartableServer server;
  ASSERT_TRUE(server.Start()) << "no private server";
  server_ = server.address();
  const std::vector<std::uint8_t> signal = Noise(kRate * 2);
  const std::string signalPath = demo_->Temp("signal.raw");
  std::ofstream(signalPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(signal.data()), static_cast<std::streamsize>(signal.size()));
  StartDemo(false);
  const int textHeight = xtest::MeasuredTextHeight(demo_->WaitForShot(xtest::FormDrawn));
  const xtest::Box wave = xtest::Scaled(kWave, textHeight);
  const std::map<std::string, std::string> pacatEnv{
      {"PULSE_SERVER", server_}, {"PULSE_SOURCE", ""}, {"PULSE_SINK", ""}};
  const std::vector<std::string> play{"pacat", "--playback", "--raw", "--device=orvanta_in", "--format=u8",
                                      "--rate=" + std::to_string(kRate), "--channels=1", "--latency-msec=100",
                                      "--client-name=orvanta-demo-pulse-test", signalPath};
  constexpr int kNoisy = 3000;
  const auto noisy = [&](const xtest::Shot& s) { return StrokePixels(s, wave) >= kNoisy; };

  demo_->ClickAt(xtest::Scaled(kOpen, textHeight));
  {
    xtest::Process player(play, pacatEnv);
    EXPECT_TRUE(noisy(demo_->WaitForShot(noisy, 10s))) << "no echo before the restart; " << demo_->Errors();
    player.Wait(10s);
  }
  server.Kill();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(server.Start()) << "the server did not start again";
  // No click: the demo's devices come back by themselves, its trace moves
  // with the signal again and the echo reaches the output sink.
  demo_pulse::TimedRecorder output("orvanta_out.monitor", pacatEnv, ::testing::TempDir());
  std::this_thread::sleep_for(1500ms);
  xtest::Process player(play, pacatEnv);
  const xtest::Shot after = demo_->WaitForShot(noisy, 10s);
  if (!noisy(after)) demo_->Keep(after, "after-restart");
  EXPECT_TRUE(noisy(after)) << "the trace does not move after the restart; " << demo_->Errors();
  EXPECT_EQ(player.Wait(15s), 0) << "pacat did not play the signal";
  WaitUntilPast(output, signal);
  const demo_pulse::Passage echoed = demo_pulse::FollowSignal(output.Stop(), signal);
  std::remove(signalPath.c_str());
  EXPECT_GE(echoed.start, 0) << "no echo on the output sink after the restart";
  EXPECT_GE(echoed.found * 4, echoed.pieces * 3) << echoed.found << " of " << echoed.pieces << " pieces";
  demo_->ClickAt(xtest::Scaled(kClose, textHeight));
  const auto code = demo_->Close();
  ASSERT_TRUE(code.has_value()) << "still running after the close request";
  EXPECT_EQ(*code, 0) << demo_->Errors();
}

}  // namespace
