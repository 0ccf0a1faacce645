// Shared set-up of the playback tests: the virtual-audio fixture (manual
// clock, empty queue, no faults, a leak check) with a fresh output file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "orvanta/orvanta.h"
#include "platform/audio_devices/virtual_device.h"
#include "platform/audio_faults.h"
#include "platform/messages.h"
#include "support/virtual_audio_fixture.h"

namespace playback_test {

// Events of one component, counted.
struct Events {
  int opens = 0;
  int dones = 0;
  int closes = 0;
};

inline void Watch(orvanta::TOrvantaOut& out, Events& ev) {
  out.SetOnOpen([&ev](orvanta::TObject*) { ++ev.opens; });
  out.SetOnDone([&ev](orvanta::TObject*) { ++ev.dones; });
  out.SetOnClose([&ev](orvanta::TObject*) { ++ev.closes; });
}

// `n` bytes that differ from those of another seed and from their neighbours,
// so that a block out of place or out of order shows.
inline std::string Bytes(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed * 53 + i * 7 + i / 251) & 0xFF);
  return s;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Where two byte strings first differ, for a short failure message.
inline ::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected; they first differ at byte " << i;
}

inline std::filesystem::path TempPath(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
  for (char& c : test)
    if (c == '/') c = '_';
  return std::filesystem::temp_directory_path() /
         ("orvanta-playback-" + std::to_string(getpid()) + "-" + test + "-" + name);
}

class PlaybackTest : public VirtualAudioTest {
 protected:
  void SetUp() override {
    VirtualAudioTest::SetUp();
    outputPath_ = playback_test::TempPath("out.raw");
    std::filesystem::remove(outputPath_);
    setenv("ORVANTA_VIRTUAL_OUTPUT", outputPath_.string().c_str(), 1);
  }

  void TearDown() override {
    VirtualAudioTest::TearDown();
    std::filesystem::remove(outputPath_);
  }

  // Lets `ms` of device time pass in one step, then handles what the
  // devices posted.
  static void Run(int ms) {
    platform::audio::virtual_clock::Advance(std::chrono::milliseconds(ms));
    platform::ProcessMessages();
  }

  long BlocksHeld() const { return platform::LiveBlockCount() - blocksAtStart(); }
  std::string Output() const { return playback_test::ReadFile(outputPath_); }

  std::filesystem::path outputPath_;
};

}  // namespace playback_test
