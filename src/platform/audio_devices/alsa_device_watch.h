// Cards that come and go: the kernel adds and removes a card's nodes in
// /dev/snd (controlC0, pcmC0D0p, ...). A thread waits on inotify there and
// tells the watcher, which only posts; the GUI thread then lists the
// device hints again and compares. Where the folder does not exist yet (no
// card at all), its parent is watched until it appears.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform::audio::alsa {

class DeviceWatch {
 public:
  explicit DeviceWatch(std::string folder = "/dev/snd");
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // Replaces the function the thread calls; empty stops the thread. Once
  // this returns, the function it replaced is never called again. False
  // when the folder cannot be watched (no inotify): then nothing is told.
  bool Watch(std::function<void()> changed);

 private:
  bool Launch();
  void Stop();
  void Run();
  // Watches the folder, or its parent while the folder is missing.
  void WatchFolder();
  void Tell();

  const std::string folder_;
  std::mutex lock_;  // the function; held while it runs
  std::function<void()> changed_;
  std::thread thread_;
  int inotify_ = -1;
  int stop_ = -1;  // an eventfd that ends the thread
  int folderWatch_ = -1;
  int parentWatch_ = -1;
};

}  // namespace platform::audio::alsa
