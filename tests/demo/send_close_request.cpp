// send-close-request TITLE: asks the top-level window titled TITLE on
// $DISPLAY to close, as a window manager's close button does.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>

#include "x11_session.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: send-close-request WINDOW-TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "send-close-request: cannot open the display\n");
    return 1;
  }
  const auto w = xtest::FindWindow(d, argv[1], std::chrono::seconds(5));
  if (w) xtest::SendCloseRequest(d, *w);
  XCloseDisplay(d);
  if (!w) std::fprintf(stderr, "send-close-request: no window titled '%s'\n", argv[1]);
  return w ? 0 : 1;
}
