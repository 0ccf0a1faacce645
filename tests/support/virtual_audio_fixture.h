// A test fixture on the virtual sound device with a manual clock: time moves
// only when a test says so, and messages are dispatched only when it pumps.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/audio_backend.h"
#include "platform/audio_devices/virtual_device.h"
#include "platform/audio_faults.h"
#include "platform/messages.h"
#include "support/audio_cleanup.h"
#include "support/setenv_shim.h"

class VirtualAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ORVANTA_AUDIO", "virtual", 1);
    unsetenv("ORVANTA_VIRTUAL_INPUT");
    unsetenv("ORVANTA_VIRTUAL_OUTPUT");
    platform::audio::ResetBackendChoice();
    platform::audio::virtual_clock::UseManualClock(true);
    platform::ClearFaults();
    platform::DiscardMessages();
    blocksAtStart_ = platform::LiveBlockCount();
  }

  void TearDown() override {
    cleanup.Run();
    platform::ProcessMessages();
    platform::DiscardMessages();
    platform::ClearFaults();
    for (const std::string& f : files_) std::remove(f.c_str());
    EXPECT_EQ(platform::LiveBlockCount(), blocksAtStart_) << "audio blocks leaked";
  }

  // Moves the device clock on by `ms`, in ticks of at most 5 ms like the
  // real clock's, dispatching what each tick posted before the next.
  void Run(double ms) {
    auto left = static_cast<long long>(ms * 1000);
    while (left > 0) {
      const long long step = std::min(left, 5000LL);
      platform::audio::virtual_clock::Advance(std::chrono::microseconds(step));
      platform::ProcessMessages();
      left -= step;
    }
  }

  // A file of `bytes` as the virtual input, a pattern that never repeats
  // within 64 KiB so that a gap or a repeat shows.
  std::vector<char> UseInputPattern(std::size_t bytes) {
    std::vector<char> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    const std::string path = TempPath("in");
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    setenv("ORVANTA_VIRTUAL_INPUT", path.c_str(), 1);
    return data;
  }

  std::string UseOutputFile() {
    const std::string path = TempPath("out");
    setenv("ORVANTA_VIRTUAL_OUTPUT", path.c_str(), 1);
    return path;
  }

  static std::vector<char> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  long blocksAtStart() const { return blocksAtStart_; }

  // Handles and windows a test opens directly: closed in TearDown even when
  // an assertion ends the test early.
  test_support::AudioCleanup cleanup;

  std::string TempPath(const std::string& tag) {
    const std::string path = ::testing::TempDir() + "orvanta-" + tag + "-" + std::to_string(getpid()) + "-" +
                             std::to_string(files_.size()) + ".raw";
    std::remove(path.c_str());
    files_.push_back(path);
    return path;
  }

 private:
  std::vector<std::string> files_;
  long blocksAtStart_ = 0;
};
