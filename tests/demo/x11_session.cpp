/*
 * Starts child processes, runs a private X server as one of them, and looks at and drives the
 * windows on that server. Process forks, polls and kills, and both Xvfb and Click are built on it.
 * Xvfb learns its display number through a pipe, then opens the Xlib connection that the free
 * functions take, so the Xvfb object must outlive their use of it. Click takes the display's name
 * instead, because xdotool makes its own connection. Once Xvfb is constructed, X protocol errors
 * are ignored across the process, and a failed request shows only in what the Xlib call returns.
 */
#include "x11_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace xtest {

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& stderrPath) {
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that, and the child quits.
    if (getppid() != parent) _exit(127);
    for (const auto& [k, v] : env) {
      // An empty value removes the variable, so a caller can hide one that the test process
      // inherited.
      if (v.empty())
        unsetenv(k.c_str());
      else
        setenv(k.c_str(), v.c_str(), 1);
    }
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    if (!stderrPath.empty()) {
      const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
}

Process::~Process() { Kill(); }

bool Process::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so its status is kept and later calls answer from it.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (r < 0) return status_ = -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Process::Kill() {
  // Once the child is reaped its pid may belong to another process, so a known status rules out
  // the signal.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

namespace {
// A window that went away between finding it and using it is the test's
// business to report; Xlib's default handler would end the test process.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

Xvfb::Xvfb() {
  // Xvfb picks a free display itself and tells us which: no race with
  // other servers starting at the same time.
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  server_ = std::make_unique<Process>(
      std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-dpi", "96", "-screen", "0",
                               "1024x768x24", "-nolisten", "tcp", "-noreset"},
      std::map<std::string, std::string>{});
  // With the parent's copy of the write end closed, a server that dies early ends the read loop at
  // once instead of after the 20 s poll timeout.
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start (is it installed?)");
  name_ = ":" + number;
  for (int i = 0; i < 100 && !display_; ++i) {
    display_ = XOpenDisplay(name_.c_str());
    if (!display_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!display_) throw std::runtime_error("cannot connect to Xvfb on " + name_);
  XSetErrorHandler(IgnoreXError);
}

Xvfb::~Xvfb() {
  // The connection closes while the server still lives; Xlib treats a lost connection as fatal and
  // would exit the test process.
  if (display_) XCloseDisplay(display_);
  server_.reset();
}

void Shot::SavePpm(const std::string& path) const {
  std::ofstream f(path, std::ios::binary);
  f << "P6\n" << width << " " << height << "\n255\n";
  for (std::uint32_t p : pixels) {
    // Each cast keeps the low 8 bits: 0x123456 is written as the bytes 12 34 56.
    const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
    f.write(rgb, 3);
  }
}

Shot Grab(Display* d, int x, int y, int width, int height) {
  XSync(d, False);
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  // A rectangle reaching outside the root window ends up here too.
  if (!image) throw std::runtime_error("XGetImage failed");
  Shot s;
  s.width = width;
  s.height = height;
  s.pixels.reserve(static_cast<std::size_t>(width * height));
  // Row by row, the order Shot::at indexes with y * width + x.
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) s.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, i, j)) & 0xFFFFFF);
  XDestroyImage(image);
  return s;
}

std::optional<Window> FindWindow(Display* d, const std::string& title, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The body runs before the deadline is checked, so even a zero timeout looks once.
  do {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes a;
        if (XFetchName(d, children[i], &name) && name) {
          // An unmapped window with the right title is passed over until it becomes viewable.
          if (title == name && XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
            found = children[i];
          XFree(name);
        }
      }
      if (children) XFree(children);
    }
    if (found) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

Geometry GeometryOf(Display* d, Window w) {
  XWindowAttributes a;
  XGetWindowAttributes(d, w, &a);
  int x = 0, y = 0;
  Window child;
  // The attributes give a position relative to the parent window, so the window's own origin is
  // translated to root coordinates instead.
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

std::string IconNameOf(Display* d, Window w) {
  char* name = nullptr;
  std::string out;
  if (XGetIconName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

void Click(const std::string& display, int x, int y) {
  // A pause between the move and the press: a program under Wine routes the
  // press by the pointer position it has seen, which may lag the move.
  Process p({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "sleep", "0.2", "click", "1"},
            {{"DISPLAY", display}});
  // A timeout yields nullopt, which also differs from 0, so it throws just as a failing exit code
  // does.
  if (p.Wait(std::chrono::seconds(10)) != 0) throw std::runtime_error("xdotool failed");
}

void SendCloseRequest(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(d, w, False, NoEventMask, &e);
  // Xlib buffers requests; without the flush the message could sit unsent until a later call.
  XFlush(d);
}

}  // namespace xtest
