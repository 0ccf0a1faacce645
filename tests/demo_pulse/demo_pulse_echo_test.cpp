// The real demo on a private Xvfb, its devices on the private PulseAudio
// server: noise played into the input sink must come out of the output sink,
// echoed by the demo, and move the trace while it plays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "correlation.h"
#include "demo/x11_session.h"
#include "timed_recorder.h"
#include "toolkit/colors.h"

namespace {

using namespace std::chrono_literals;
using demo_pulse::kRate;

constexpr const char* kCaption = "TOrvanta components DEMO";

struct Box {
  int x, y, w, h;
};
constexpr Box kWave{44, 4, 340, 65};
constexpr Box kOpen{4, 80, 75, 25};
constexpr Box kClose{84, 80, 75, 25};

// Pixels inside the paint box's outline that are not its background: the
// strokes of the trace.
int StrokePixels(const xtest::Shot& s) {
  int n = 0;
  for (int y = kWave.y + 1; y < kWave.y + kWave.h - 1; ++y)
    for (int x = kWave.x + 1; x < kWave.x + kWave.w - 1; ++x) n += s.at(x, y) != toolkit::clWindow;
  return n;
}

bool OutlineDrawn(const xtest::Shot& s) {
  for (int x = kWave.x; x < kWave.x + kWave.w; ++x)
    if (s.at(x, kWave.y) != 0 || s.at(x, kWave.y + kWave.h - 1) != 0) return false;
  for (int y = kWave.y; y < kWave.y + kWave.h; ++y)
    if (s.at(kWave.x, y) != 0 || s.at(kWave.x + kWave.w - 1, y) != 0) return false;
  return true;
}

std::vector<std::uint32_t> BoxPixels(const xtest::Shot& s) {
  std::vector<std::uint32_t> p;
  for (int y = kWave.y; y < kWave.y + kWave.h; ++y)
    for (int x = kWave.x; x < kWave.x + kWave.w; ++x) p.push_back(s.at(x, y));
  return p;
}

// White noise that is never the silence value, so that every column of the
// trace shows a stroke.
std::vector<std::uint8_t> Noise(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  std::uint32_t x = 20240607u;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
    if (b == 128) b = 129;
  }
  return bytes;
}

class DemoOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* server = std::getenv("PULSE_SERVER");
    if (!server || !*server) GTEST_SKIP() << "PULSE_SERVER is not set (start one with scripts/pulse-server.sh)";
    server_ = server;
    x_ = std::make_unique<xtest::Xvfb>();
  }

  void StartDemo() {
    std::map<std::string, std::string> env{
        {"DISPLAY", x_->name()},
        {"ORVANTA_AUDIO", "pulse"},
        {"PULSE_SERVER", server_},
        // The demo opens the default devices; libpulse lets these pick them.
        {"PULSE_SOURCE", "orvanta_in.monitor"},
        {"PULSE_SINK", "orvanta_out"},
        {"ORVANTA_VIRTUAL_INPUT", ""},
        {"ORVANTA_VIRTUAL_OUTPUT", ""},
        // In sanitizer builds: leaks of our own fail the exit code, the font
        // library's process-long caches do not.
        {"LSAN_OPTIONS", "suppressions=" ORVANTA_LSAN_SUPPRESSIONS ":print_suppressions=0"},
    };
    stderr_ = Temp("stderr.txt");
    demo_ = std::make_unique<xtest::Process>(std::vector<std::string>{ORVANTA_DEMO_PATH}, env, stderr_);
    auto w = xtest::FindWindow(x_->display(), kCaption, 20s);
    ASSERT_TRUE(w.has_value()) << "no window titled " << kCaption << "; " << DemoErrors();
    window_ = *w;
    at_ = xtest::GeometryOf(x_->display(), window_);
  }

  xtest::Shot Client() { return xtest::Grab(x_->display(), at_.x, at_.y, at_.width, at_.height); }
  void ClickAt(const Box& b) { xtest::Click(x_->name(), at_.x + b.x + b.w / 2, at_.y + b.y + b.h / 2); }

  template <class F>
  xtest::Shot WaitForShot(F ready, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    xtest::Shot s = Client();
    while (!ready(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      s = Client();
    }
    return s;
  }

  std::string Temp(const std::string& tag) {
    return ::testing::TempDir() + "orvanta-demo-pulse-" + std::to_string(getpid()) + "-" + tag;
  }
  std::string DemoErrors() {
    std::ifstream f(stderr_);
    return "demo's standard error: " + std::string(std::istreambuf_iterator<char>(f), {});
  }
  void Keep(const xtest::Shot& s, const std::string& tag) {
    const std::string path = Temp(tag + ".ppm");
    s.SavePpm(path);
    std::printf("screen saved to %s\n", path.c_str());
  }

  std::string server_;
  std::unique_ptr<xtest::Xvfb> x_;
  std::unique_ptr<xtest::Process> demo_;
  Window window_ = 0;
  xtest::Geometry at_{};
  std::string stderr_;
};

TEST_F(DemoOnPulse, EchoesTheInputSinkToTheOutputSinkAndTracesIt) {
  // 2.5 s of noise: long enough for two screenshots well apart while the
  // demo captures it.
  const std::vector<std::uint8_t> signal = Noise(kRate * 5 / 2);
  const std::string signalPath = Temp("signal.raw");
  std::ofstream(signalPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(signal.data()), static_cast<std::streamsize>(signal.size()));

  StartDemo();
  ASSERT_NE(window_, 0u);
  WaitForShot([](const xtest::Shot& s) { return s.at(kOpen.x + 10, kOpen.y) != toolkit::clBtnFace; }, 10s);

  const std::map<std::string, std::string> pacatEnv{
      {"PULSE_SERVER", server_}, {"PULSE_SOURCE", ""}, {"PULSE_SINK", ""}};
  demo_pulse::TimedRecorder input("orvanta_in.monitor", pacatEnv, ::testing::TempDir());
  demo_pulse::TimedRecorder output("orvanta_out.monitor", pacatEnv, ::testing::TempDir());

  ClickAt(kOpen);
  const xtest::Shot running = WaitForShot(OutlineDrawn, 10s);
  if (!OutlineDrawn(running)) Keep(running, "running");
  ASSERT_TRUE(OutlineDrawn(running)) << "no trace after Open; " << DemoErrors();
  // Both streams settle before the signal starts; the sinks carry silence.
  std::this_thread::sleep_for(500ms);
  const xtest::Shot quiet = Client();
  EXPECT_EQ(StrokePixels(quiet), 0) << "silence draws strokes";

  xtest::Process player({"pacat", "--playback", "--raw", "--device=orvanta_in", "--format=u8",
                         "--rate=" + std::to_string(kRate), "--channels=1", "--latency-msec=100",
                         "--client-name=orvanta-demo-pulse-test", signalPath},
                        pacatEnv);
  // Noise strokes nearly every column, some 30 pixels on average.
  constexpr int kNoisy = 3000;
  const xtest::Shot first = WaitForShot([](const xtest::Shot& s) { return StrokePixels(s) >= kNoisy; }, 5s);
  std::this_thread::sleep_for(400ms);
  const xtest::Shot second = Client();
  EXPECT_GE(StrokePixels(first), kNoisy) << "the trace does not show the signal";
  EXPECT_GE(StrokePixels(second), kNoisy) << "the trace does not show the signal";
  EXPECT_NE(BoxPixels(first), BoxPixels(second)) << "the trace stands still while the signal plays";
  if (HasFailure()) Keep(first, "first"), Keep(second, "second");

  EXPECT_EQ(player.Wait(15s), 0) << "pacat did not play the signal";
  // The echo's tail follows the input by the demo's delay.
  std::this_thread::sleep_for(1500ms);
  const std::vector<std::uint8_t> in = input.Stop();
  const std::vector<std::uint8_t> out = output.Stop();
  std::remove(signalPath.c_str());

  ClickAt(kClose);
  xtest::SendCloseRequest(x_->display(), window_);
  const auto code = demo_->Wait(30s);
  ASSERT_TRUE(code.has_value()) << "still running after the close request";
  EXPECT_EQ(*code, 0) << DemoErrors();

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
}

}  // namespace
