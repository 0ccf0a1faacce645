// The debug check that GUI-thread calls stay on one thread, for both
// platforms: the first thread to make such a call is the GUI thread.
#include <cassert>
#include <thread>

#include "messages.h"

namespace platform {

#ifndef NDEBUG
void AssertGuiThread() {
  static const std::thread::id gui = std::this_thread::get_id();
  assert(std::this_thread::get_id() == gui && "GUI-thread call made from another thread");
}
#endif

}  // namespace platform
