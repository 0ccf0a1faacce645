// The real demo program on a private Xvfb, as the window tests drive it:
// start it, read its client area, click its controls, close it as a window
// manager would. Everything started here stops with the object.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "x11_session.h"

namespace xtest {

constexpr const char* kDemoCaption = "TOrvanta components DEMO";

// Where the built demo program is.
const char* DemoProgramPath();

// The form's controls, in client pixels.
struct Box {
  int x, y, w, h;
};
constexpr Box kWave{44, 4, 340, 65};
constexpr Box kOpen{4, 80, 75, 25};
constexpr Box kClose{84, 80, 75, 25};
constexpr Box kLabel{220, 92, 163, 13};

// The form's face shows around the controls and the Open button has ink (a
// window not painted yet is all black).
bool FormDrawn(const Shot& s);
// The paint box's black outline runs all round it: a buffer has been drawn.
bool OutlineDrawn(const Shot& s);
bool OutlineDrawnAt(const Shot& s, const Box& wave);

// The form was laid out for a text height of 13 pixels and scales its
// controls to the height the system measures. That height, read from where
// the Open button's top edge is in a drawn form, and a box scaled to it.
constexpr int kDesignTextHeight = 13;
int MeasuredTextHeight(const Shot& s);
Box Scaled(const Box& b, int textHeight);

class DemoSession {
 public:
  // `tag` names the temporary files of this session.
  explicit DemoSession(std::string tag);
  ~DemoSession();
  DemoSession(const DemoSession&) = delete;
  DemoSession& operator=(const DemoSession&) = delete;

  // Starts the demo with `env` added (DISPLAY and the leak-check options
  // are set here); false, with the demo's errors in `why`, when no window
  // with the demo's caption appears.
  bool Start(std::map<std::string, std::string> env, std::string& why);

  Display* display() const { return x_.display(); }
  const std::string& displayName() const { return x_.name(); }
  bool Running() const { return demo_ && demo_->Running(); }
  Window window() const { return window_; }
  const Geometry& at() const { return at_; }

  Shot Client() const;
  void ClickAt(const Box& b) const;
  // Polls until `ready` holds for a shot of the client area, or time is up.
  template <class F>
  Shot WaitForShot(F ready, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Shot s = Client();
    while (!ready(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      s = Client();
    }
    return s;
  }
  // Polls until the client area has not changed for `quiet`; nothing when it
  // still changes at `timeout`.
  std::optional<Shot> WaitForStill(std::chrono::milliseconds quiet,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Sends the close request and waits for the exit code.
  std::optional<int> Close(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::string Temp(const std::string& name) const;
  std::string Errors() const;  // what the demo wrote on standard error
  void Keep(const Shot& s, const std::string& name) const;  // saves it and says where

 private:
  std::string tag_;
  Xvfb x_;
  std::unique_ptr<Process> demo_;
  Window window_ = 0;
  Geometry at_{};
  std::string stderr_;
};

}  // namespace xtest
