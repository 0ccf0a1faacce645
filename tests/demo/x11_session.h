// Running the real demo on a private Xvfb: start the server on a free display,
// start the program, find its window, read the screen, click, and send the
// close request that a window manager would send. Everything started here is
// stopped by the destructors, and dies with the test process if it crashes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;
typedef unsigned long Window;

namespace xtest {

// A child process, killed (SIGKILL) when this object or the test process goes.
class Process {
 public:
  // Runs argv with `env` added to the environment; its standard error goes to
  // `stderrPath` when given.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& stderrPath = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // The exit code, or -signal; nothing when it has not ended in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class Xvfb {
 public:
  // Starts Xvfb -dpi 96 on a display it finds free; throws when it does
  // not start.
  Xvfb();
  ~Xvfb();
  const std::string& name() const { return name_; }  // ":97"
  Display* display() const { return display_; }

 private:
  std::string name_;
  std::unique_ptr<Process> server_;
  Display* display_ = nullptr;
};

struct Rgb {
  std::uint8_t r, g, b;
  std::uint32_t value() const { return (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b; }
};

// A rectangle of the screen, read at once.
class Shot {
 public:
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
  void SavePpm(const std::string& path) const;
};

Shot Grab(Display* d, int x, int y, int width, int height);

// The top-level window whose title is `title`, waiting up to `timeout`.
std::optional<Window> FindWindow(Display* d, const std::string& title, std::chrono::milliseconds timeout);
struct Geometry {
  int x, y, width, height;  // client area on the screen
};
Geometry GeometryOf(Display* d, Window w);
std::string IconNameOf(Display* d, Window w);

// Clicks the left button at a screen point (xdotool).
void Click(const std::string& display, int x, int y);
// A WM_PROTOCOLS / WM_DELETE_WINDOW client message, as window managers send.
void SendCloseRequest(Display* d, Window w);

}  // namespace xtest
