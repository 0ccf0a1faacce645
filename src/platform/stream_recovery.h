// The service's recovery of streams whose device or server went away: the
// device thread asks (Ask), and the GUI thread, from the loop, drops the
// dead device stream and opens the device again every tenth of a second until
// one answers or the stream's recovery time runs out.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {
class ServiceStream;
}

namespace platform::recovery {

// GUI thread: makes the window that hears the requests, once. The service
// calls it before it gives any stream a recovery time, and says how to find
// a stream by its handle (null once closed).
void Prepare(std::function<ServiceStream*(std::int32_t)> find);
// Any thread (a device thread, under the stream's lock): the stream entered
// its recovering state; only posts.
void Ask(std::int32_t handle);
// Any thread: every recovering stream tries again at the next loop pass,
// not a tenth of a second later.
void TryNow();

}  // namespace platform::recovery
