/*
 * Turns inotify events on a device folder into calls of one function, made from a thread of its
 * own. Watch stores the function and starts the thread when none runs; Run gathers events and
 * calls Tell once they pause. lock_ guards only the function: the descriptors are set before the
 * thread starts and closed after it is joined.
 */
#include "alsa_device_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace platform::audio::alsa {

namespace {

// udev makes a card's nodes one after another: a burst is told once, when
// it has been quiet this long.
constexpr int kSettleMs = 100;

std::string Parent(const std::string& folder) {
  const auto slash = folder.find_last_of('/');
  // "/dev/snd" gives "/dev", "/dev" gives "/", and "snd" gives ".".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
}

std::string Base(const std::string& folder) {
  const auto slash = folder.find_last_of('/');
  return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

}  // namespace

DeviceWatch::DeviceWatch(std::string folder) : folder_(std::move(folder)) {}

DeviceWatch::~DeviceWatch() { Stop(); }

bool DeviceWatch::Watch(std::function<void()> changed) {
  const bool stop = !changed;
  {
    std::lock_guard<std::mutex> g(lock_);
    changed_ = std::move(changed);
  }
  // Stop runs after the lock is released: the thread may be waiting for it in Tell, and a join
  // that held it would never end.
  if (stop) {
    Stop();
    return true;
  }
  return thread_.joinable() || Launch();
}

bool DeviceWatch::Launch() {
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotify_ < 0 || stop_ < 0) {
    Stop();
    return false;
  }
  WatchFolder();
  if (folderWatch_ < 0 && parentWatch_ < 0) {
    Stop();
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void DeviceWatch::Stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
  }
  if (inotify_ >= 0) close(inotify_);
  if (stop_ >= 0) close(stop_);
  // Back to -1, so that a second Stop closes nothing and a later Watch can launch again.
  inotify_ = stop_ = folderWatch_ = parentWatch_ = -1;
}

void DeviceWatch::WatchFolder() {
  constexpr std::uint32_t kNodes = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF;
  folderWatch_ = inotify_add_watch(inotify_, folder_.c_str(), kNodes);
  if (folderWatch_ >= 0) {
    if (parentWatch_ >= 0) inotify_rm_watch(inotify_, parentWatch_);
    parentWatch_ = -1;
  } else if (parentWatch_ < 0) {
    parentWatch_ = inotify_add_watch(inotify_, Parent(folder_).c_str(), IN_CREATE | IN_MOVED_TO);
  }
}

void DeviceWatch::Tell() {
  // Holding the lock during the call makes Watch wait for a running call to end. The function must
  // not call Watch itself, since the mutex is not recursive.
  std::lock_guard<std::mutex> g(lock_);
  if (changed_) changed_();
}

void DeviceWatch::Run() {
  const std::string base = Base(folder_);
  bool pending = false;
  for (;;) {
    pollfd fds[2] = {{stop_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    // Each event starts the wait anew: changes at 0, 40 and 90 ms are told once, at about 190 ms.
    // With nothing pending the wait has no limit.
    const int ready = poll(fds, 2, pending ? kSettleMs : -1);
    if (ready < 0) continue;  // a signal
    if (fds[0].revents) return;
    if (ready == 0) {  // quiet since the last change
      pending = false;
      Tell();
      continue;
    }
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(inotify_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + e->len;
        if (e->wd == folderWatch_) {
          pending = true;
          // The kernel drops the watch along with the folder, so its number is forgotten here and
          // WatchFolder below looks again.
          if (e->mask & (IN_DELETE_SELF | IN_IGNORED)) folderWatch_ = -1;
        } else if (e->wd == parentWatch_ && e->len > 0 && base == e->name) {
          pending = true;
        }
      }
    }
    // The folder went or came: watch whichever is there now.
    if (folderWatch_ < 0) WatchFolder();
  }
}

}  // namespace platform::audio::alsa
