// Tests of the alsa backend without sound hardware: each test writes an
// ALSA configuration of its own, and the service chooses the alsa backend.
//
// ALSA_CONFIG_PATH replaces the top file (alsa.conf). The test's file stands
// alone rather than include the system's: alsa.conf's hooks load the
// machine's own files after it (~/.asoundrc; the pulse hook, which redefines
// `default` whenever a server answers), and those would win over the test's.
// So the test's PCMs name their slaves inline.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/audio_cleanup.h"

class AlsaTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Points libasound at a configuration of `body` alone; "@DIR@" in it
  // stands for the test's own folder.
  void UseConfiguration(const std::string& body);
  // Whether libasound (through aplay) opens the configuration's default
  // PCM for playback: where it cannot, the test skips rather than fails.
  bool DefaultOpens();

  std::string Path(const std::string& file) const { return dir_ + "/" + file; }
  std::vector<std::string> Errors();

  test_support::AudioCleanup cleanup;

 private:
  std::string dir_;
  std::string oldConfig_;
  bool hadConfig_ = false;
  std::string oldBackend_;
  bool hadBackend_ = false;
  std::mutex errorsLock_;
  std::vector<std::string> errors_;
};

namespace alsa_test {
std::vector<std::uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
// The default PCM plays into out.raw and records from in.raw, through the
// file plugin over the null plugin: neither keeps time.
extern const char* const kFileDevices;
}  // namespace alsa_test
