// The real demo on a private Xvfb: the window's layout on screen, the
// buttons, the close request, and the echo and trace on the virtual devices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "demo/demo1.h"
#include "demo_session.h"

namespace {

using namespace std::chrono_literals;

using xtest::Box;
using xtest::FormDrawn;
using xtest::OutlineDrawn;
using xtest::kClose;
using xtest::kLabel;
using xtest::kOpen;
using xtest::kWave;
constexpr std::uint32_t kFace = toolkit::clBtnFace;
// A trace that stays unchanged for three buffers (0.19 s each) is no longer
// fed.
constexpr auto kStillAfterClose = 600ms;

class DemoWindow : public ::testing::Test {
 protected:
  void StartDemo(std::map<std::string, std::string> env) {
    env.emplace("ORVANTA_AUDIO", "virtual");
    env.emplace("ORVANTA_VIRTUAL_INPUT", "");
    env.emplace("ORVANTA_VIRTUAL_OUTPUT", "");
    std::string why;
    ASSERT_TRUE(demo_.Start(env, why)) << why;
    window_ = demo_.window();
    at_ = demo_.at();
  }

  xtest::Shot Client() { return demo_.Client(); }
  void ClickAt(const Box& b) { demo_.ClickAt(b); }
  template <class F>
  xtest::Shot WaitForShot(F ready) {
    return demo_.WaitForShot(ready);
  }
  std::string Temp(const std::string& name) { return demo_.Temp(name); }
  void Keep(const xtest::Shot& s, const std::string& name) { demo_.Keep(s, name); }

  // Closes as a window manager would and expects a clean exit.
  void CloseAndExpectExitZero() {
    const auto code = demo_.Close();
    ASSERT_TRUE(code.has_value()) << "still running after the close request";
    EXPECT_EQ(*code, 0) << demo_.Errors();
  }

  xtest::DemoSession demo_{"demo"};
  Window window_ = 0;
  xtest::Geometry at_{};
};

// A control occupies exactly `b`: every line just outside it is the form's
// face colour, and something other than the face is drawn inside.
void ExpectPlacedAt(const xtest::Shot& s, const Box& b, const char* what) {
  int inside = 0;
  for (int y = b.y; y < b.y + b.h; ++y)
    for (int x = b.x; x < b.x + b.w; ++x) inside += s.at(x, y) != kFace;
  EXPECT_GT(inside, 20) << what << " draws nothing at its place";
  for (int x = b.x - 1; x <= b.x + b.w; ++x) {
    EXPECT_EQ(s.at(x, b.y - 1), kFace) << what << " spills above at x " << x;
    EXPECT_EQ(s.at(x, b.y + b.h), kFace) << what << " spills below at x " << x;
  }
  for (int y = b.y; y < b.y + b.h; ++y) {
    EXPECT_EQ(s.at(b.x - 1, y), kFace) << what << " spills left at y " << y;
    EXPECT_EQ(s.at(b.x + b.w, y), kFace) << what << " spills right at y " << y;
  }
}

// The buttons' frames run along their edges: most of each edge line is ink.
void ExpectFramed(const xtest::Shot& s, const Box& b, const char* what) {
  auto inked = [&](int x0, int y0, int dx, int dy, int n) {
    int k = 0;
    for (int i = 0; i < n; ++i) k += s.at(x0 + i * dx, y0 + i * dy) != kFace;
    return k * 10 >= n * 8;
  };
  EXPECT_TRUE(inked(b.x, b.y, 1, 0, b.w)) << what << " top edge";
  EXPECT_TRUE(inked(b.x, b.y + b.h - 1, 1, 0, b.w)) << what << " bottom edge";
  EXPECT_TRUE(inked(b.x, b.y, 0, 1, b.h)) << what << " left edge";
  EXPECT_TRUE(inked(b.x + b.w - 1, b.y, 0, 1, b.h)) << what << " right edge";
}

TEST_F(DemoWindow, ShowsItsControlsInPlaceOpensClosesReopensAndExitsCleanly) {
  StartDemo({});
  ASSERT_NE(window_, 0u);
  EXPECT_EQ(at_.width, 390);  // 398 by 139 less the classic frame
  EXPECT_EQ(at_.height, 112);
  EXPECT_EQ(xtest::IconNameOf(demo_.display(), window_), "TOrvanta DEMO");

  const xtest::Shot before = WaitForShot(FormDrawn);
  for (int y = kWave.y; y < kWave.y + kWave.h; ++y)
    for (int x = kWave.x; x < kWave.x + kWave.w; ++x) ASSERT_EQ(before.at(x, y), kFace) << "paint box not blank";
  ExpectPlacedAt(before, kOpen, "Open");
  ExpectPlacedAt(before, kClose, "Close");
  ExpectFramed(before, kOpen, "Open");
  ExpectFramed(before, kClose, "Close");
  ExpectPlacedAt(before, kLabel, "the credit label");
  if (HasFailure()) Keep(before, "layout");

  ClickAt(kOpen);
  const xtest::Shot running = WaitForShot(OutlineDrawn);
  ASSERT_TRUE(OutlineDrawn(running)) << "no trace after Open";
  ExpectPlacedAt(running, kWave, "the paint box");
  if (HasFailure()) Keep(running, "running");

  // The test signal swells and fades: every buffer draws a new trace.
  const xtest::Shot moved = WaitForShot([&](const xtest::Shot& s) { return s.pixels != running.pixels; });
  ASSERT_NE(moved.pixels, running.pixels) << "the trace stands still while open";

  ClickAt(kClose);
  const std::optional<xtest::Shot> closed = demo_.WaitForStill(kStillAfterClose);
  ASSERT_TRUE(closed.has_value()) << "the trace moves after Close";

  ClickAt(kOpen);
  const xtest::Shot reopened = WaitForShot([&](const xtest::Shot& s) { return s.pixels != closed->pixels; });
  EXPECT_NE(reopened.pixels, closed->pixels) << "the trace stays still after Open again";

  CloseAndExpectExitZero();
}

TEST_F(DemoWindow, EscapeDoesNotCloseTheForm) {
  StartDemo({});
  xtest::Process key({"xdotool", "windowfocus", "--sync", std::to_string(window_), "key", "Escape"},
                     {{"DISPLAY", demo_.displayName()}});
  EXPECT_EQ(key.Wait(10s), 0);
  // The form takes its events in order: once a click after the key has
  // drawn a trace, the key was handled, and the form must still be there.
  WaitForShot(FormDrawn);
  ClickAt(kOpen);
  EXPECT_TRUE(OutlineDrawn(WaitForShot(OutlineDrawn))) << "the form no longer answers after Escape";
  EXPECT_TRUE(demo_.Running());
  CloseAndExpectExitZero();
}

// The input is a signal whose every buffer draws differently; after some
// seconds of echo the output must be the input's beginning, and the box
// must show exactly the trace of one of the captured buffers.
TEST_F(DemoWindow, EchoesTheVirtualInputAndTracesItsBuffers) {
  constexpr int kBuffer = 2048;
  std::vector<char> input(static_cast<std::size_t>(kBuffer) * 120);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < input.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    input[i] = static_cast<char>(seed >> 24);
  }
  const std::string in = Temp("in.raw"), out = Temp("out.raw");
  std::ofstream(in, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  std::remove(out.c_str());

  StartDemo({{"ORVANTA_VIRTUAL_INPUT", in}, {"ORVANTA_VIRTUAL_OUTPUT", out}});
  ASSERT_NE(window_, 0u);
  WaitForShot(FormDrawn);
  ClickAt(kOpen);
  // Echo until the output holds some buffers (at 11025 bytes a second, a
  // buffer takes 0.19 s).
  constexpr std::uintmax_t kEchoed = 8 * kBuffer;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const auto playedBytes = [&] {
    std::error_code none;  // not there yet: nothing played
    const std::uintmax_t n = std::filesystem::file_size(out, none);
    return none ? 0 : n;
  };
  while (playedBytes() < kEchoed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ClickAt(kClose);
  const std::optional<xtest::Shot> still = demo_.WaitForStill(kStillAfterClose);
  ASSERT_TRUE(still.has_value()) << "the trace moves after Close";
  const xtest::Shot shot = *still;
  CloseAndExpectExitZero();

  // The pictures the drawing rules give, buffer by buffer.
  TForm1 reference(nullptr);
  toolkit::LoadForm(reference, TForm1::ClassInfo(), Form1Description());
  int shown = -1;
  for (int k = 0; k < 120 && shown < 0; ++k) {
    reference.WaveInData(reference.WaveIn, input.data() + k * kBuffer, kBuffer);
    bool same = true;
    for (int y = 0; y < kWave.h && same; ++y)
      for (int x = 0; x < kWave.w && same; ++x)
        same = shot.at(kWave.x + x, kWave.y + y) == reference.wave->Canvas().Pixel(x, y);
    if (same) shown = k;
  }
  if (shown < 0) Keep(shot, "echo");
  ASSERT_GE(shown, 0) << "the box shows no buffer's trace";

  std::ifstream f(out, std::ios::binary);
  const std::vector<char> played{std::istreambuf_iterator<char>(f), {}};
  std::remove(in.c_str());
  std::remove(out.c_str());
  // Captured: buffers 0..shown, the last one drawn before Close. All but the
  // last two must have been played, in order, with nothing else between.
  EXPECT_GE(played.size(), static_cast<std::size_t>(std::max(0, shown + 1 - 2)) * kBuffer) << "shown " << shown;
  EXPECT_LE(played.size(), static_cast<std::size_t>(shown + 1) * kBuffer);
  ASSERT_LE(played.size(), input.size());
  EXPECT_TRUE(std::equal(played.begin(), played.end(), input.begin())) << "the output is not the input's beginning";
  EXPECT_GE(shown, 5) << "fewer buffers shown than the output held before Close";
}

TEST(DemoStartup, WithoutADisplayItSaysSoInOneLineAndFails) {
  const std::string err = ::testing::TempDir() + "orvanta-demo-nodisplay-" + std::to_string(getpid());
  xtest::Process demo({xtest::DemoProgramPath()}, {{"DISPLAY", ""}, {"ORVANTA_AUDIO", "virtual"}}, err);
  const auto code = demo.Wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_GT(*code, 0);  // an exit code, not a signal
  std::ifstream f(err);
  const std::string text{std::istreambuf_iterator<char>(f), {}};
  std::remove(err.c_str());
  EXPECT_NE(text.find("display"), std::string::npos) << text;
  EXPECT_NE(text.find("xvfb-run"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
