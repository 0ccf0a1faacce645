// Cards that come and go are told from the kernel's device folder: a node
// made or removed there, or the folder itself appearing, calls the watcher
// once the burst settles; a stopped watch calls nothing.
#include "platform/audio_devices/alsa_device_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class AlsaDeviceWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvanta-alsa-watch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Waits up to 2 s for the count to reach `n`.
  bool CountReaches(int n) {
    for (int i = 0; i < 200 && calls_ < n; ++i) std::this_thread::sleep_for(10ms);
    return calls_ >= n;
  }
  static void Touch(const fs::path& p) { std::ofstream(p).put('x'); }

  fs::path root_;
  std::atomic<int> calls_{0};
};

TEST_F(AlsaDeviceWatch, ACardsNodesAreToldOnceTheyAreMadeAndOnceRemoved) {
  const fs::path snd = root_ / "snd";
  fs::create_directory(snd);
  platform::audio::alsa::DeviceWatch watch(snd.string());
  ASSERT_TRUE(watch.Watch([this] { ++calls_; }));
  // One card: its nodes come in a burst.
  for (const char* node : {"controlC3", "pcmC3D0p", "pcmC3D0c"}) Touch(snd / node);
  ASSERT_TRUE(CountReaches(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls_, 1) << "one card, told once";
  for (const char* node : {"controlC3", "pcmC3D0p", "pcmC3D0c"}) fs::remove(snd / node);
  EXPECT_TRUE(CountReaches(2));
}

TEST_F(AlsaDeviceWatch, AFolderThatAppearsLaterIsWatchedFromThen) {
  const fs::path snd = root_ / "snd";
  platform::audio::alsa::DeviceWatch watch(snd.string());
  ASSERT_TRUE(watch.Watch([this] { ++calls_; }));
  fs::create_directory(snd);
  ASSERT_TRUE(CountReaches(1)) << "the first card's folder";
  std::this_thread::sleep_for(200ms);
  Touch(snd / "controlC0");
  EXPECT_TRUE(CountReaches(2)) << "a card in the new folder";
}

TEST_F(AlsaDeviceWatch, AStoppedWatchCallsNothing) {
  const fs::path snd = root_ / "snd";
  fs::create_directory(snd);
  platform::audio::alsa::DeviceWatch watch(snd.string());
  ASSERT_TRUE(watch.Watch([this] { ++calls_; }));
  watch.Watch({});
  Touch(snd / "controlC1");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls_, 0);
  // And it starts again.
  ASSERT_TRUE(watch.Watch([this] { ++calls_; }));
  fs::remove(snd / "controlC1");
  EXPECT_TRUE(CountReaches(1));
}

}  // namespace
