/*
 * Runs the demo as a child process on a private X display and judges its window by its pixels.
 * Start launches the program, finds the window and stores its position. Client, ClickAt and Close
 * work from those stored values, so they need a Start that returned true. The free functions look
 * only at the shot they are given, so they also serve as conditions for the waiting methods.
 */
#include "demo_session.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/colors.h"

namespace xtest {

const char* DemoProgramPath() { return ORVANTA_DEMO_PATH; }

// The built demo, or ORVANTA_DEMO_COMMAND when set: a program and its
// arguments separated by spaces (another build of the demo, such as the
// Windows one under Wine).
std::vector<std::string> DemoCommand() {
  const char* command = std::getenv("ORVANTA_DEMO_COMMAND");
  if (!command || !*command) return {ORVANTA_DEMO_PATH};
  // Words split at whitespace with no quoting, so no argument can itself contain a space.
  std::vector<std::string> argv;
  std::istringstream words(command);
  for (std::string w; words >> w;) argv.push_back(w);
  return argv;
}

bool FormDrawn(const Shot& s) {
  // The second pixel, (14, 80), lies on the Open button's top edge.
  return s.at(1, 1) == toolkit::clBtnFace && s.at(kOpen.x + 10, kOpen.y) != toolkit::clBtnFace;
}

bool OutlineDrawn(const Shot& s) { return OutlineDrawnAt(s, kWave); }

bool OutlineDrawnAt(const Shot& s, const Box& wave) {
  // For kWave these are rows 4 and 68 and columns 44 and 383; a single pixel that is not black
  // fails the box.
  for (int x = wave.x; x < wave.x + wave.w; ++x)
    if (s.at(x, wave.y) != 0 || s.at(x, wave.y + wave.h - 1) != 0) return false;
  for (int y = wave.y; y < wave.y + wave.h; ++y)
    if (s.at(wave.x, y) != 0 || s.at(wave.x + wave.w - 1, y) != 0) return false;
  return true;
}

int MeasuredTextHeight(const Shot& s) {
  // Down the Open button's left part, which no other control shares.
  const int x = kOpen.x + 10;
  // The first pixel that is not face colour is the button's scaled top edge. Found at y 98, it
  // gives (98 * 13 + 40) / 80 = 16, the added 40 rounding to nearest.
  for (int y = kOpen.y / 2; y < s.height && x < s.width; ++y)
    if (s.at(x, y) != toolkit::clBtnFace) return (y * kDesignTextHeight + kOpen.y / 2) / kOpen.y;
  return kDesignTextHeight;
}

Box Scaled(const Box& b, int textHeight) {
  // Doubling keeps the half of 13 whole, so this rounds to nearest: 25 at text height 16 gives
  // (800 + 13) / 26 = 31.
  const auto scale = [&](int v) { return (v * textHeight * 2 + kDesignTextHeight) / (kDesignTextHeight * 2); };
  return Box{scale(b.x), scale(b.y), scale(b.w), scale(b.h)};
}

DemoSession::DemoSession(std::string tag) : tag_(std::move(tag)) {}

DemoSession::~DemoSession() { std::remove(stderr_.c_str()); }

bool DemoSession::Start(std::map<std::string, std::string> env, std::string& why) {
  // DISPLAY replaces a caller's value, while emplace below keeps the caller's LSAN_OPTIONS.
  env["DISPLAY"] = x_.name();
  // In sanitizer builds: leaks of our own fail the exit code, the font
  // library's process-long caches do not.
  env.emplace("LSAN_OPTIONS", "suppressions=" ORVANTA_LSAN_SUPPRESSIONS ":print_suppressions=0");
  stderr_ = Temp("stderr.txt");
  demo_ = std::make_unique<Process>(DemoCommand(), env, stderr_);
  const auto w = FindWindow(x_.display(), kDemoCaption, std::chrono::seconds(20));
  if (!w) {
    why = std::string("no window titled ") + kDemoCaption + "; " + Errors();
    return false;
  }
  window_ = *w;
  // Read once: later shots and clicks rely on the window staying where it is.
  at_ = GeometryOf(x_.display(), window_);
  return true;
}

Shot DemoSession::Client() const { return Grab(x_.display(), at_.x, at_.y, at_.width, at_.height); }

void DemoSession::ClickAt(const Box& b) const { Click(x_.name(), at_.x + b.x + b.w / 2, at_.y + b.y + b.h / 2); }

std::optional<Shot> DemoSession::WaitForStill(std::chrono::milliseconds quiet,
                                              std::chrono::milliseconds timeout) const {
  const auto start = std::chrono::steady_clock::now();
  Shot last = Client();
  auto since = start;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Shot s = Client();
    const auto now = std::chrono::steady_clock::now();
    // A change restarts the quiet period. Quiet is tested before the timeout, so a picture that
    // settles at the last poll still counts.
    if (s.pixels != last.pixels) {
      last = std::move(s);
      since = now;
    } else if (now - since >= quiet) {
      return last;
    }
    if (now - start >= timeout) return std::nullopt;
  }
}

std::optional<int> DemoSession::Close(std::chrono::milliseconds timeout) {
  SendCloseRequest(x_.display(), window_);
  return demo_->Wait(timeout);
}

std::string DemoSession::Temp(const std::string& name) const {
  // The process id keeps test programs running at the same time out of each other's files.
  return ::testing::TempDir() + "orvanta-" + tag_ + "-" + std::to_string(getpid()) + "-" + name;
}

std::string DemoSession::Errors() const {
  std::ifstream f(stderr_);
  return "demo's standard error: " + std::string(std::istreambuf_iterator<char>(f), {});
}

void DemoSession::Keep(const Shot& s, const std::string& name) const {
  // The destructor removes only the standard error file, so this picture outlives the session.
  const std::string path = Temp(name + ".ppm");
  s.SavePpm(path);
  std::printf("screen saved to %s\n", path.c_str());
}

}  // namespace xtest
