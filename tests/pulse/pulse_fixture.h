// Tests against the private PulseAudio server that the test command starts
// (scripts/pulse-server.sh): skipped when PULSE_SERVER is not set.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/messages.h"
#include "pulse_support.h"
#include "support/audio_cleanup.h"

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (NeedsServer() && pulse_test::SharedServer().empty())
      GTEST_SKIP() << "PULSE_SERVER is not set (start one with scripts/pulse-server.sh)";
    platform::DiscardMessages();
    platform::SetErrorSink([this](const std::string& line) {
      std::lock_guard<std::mutex> g(errorsLock_);
      errors_.push_back(line);
    });
  }

  void TearDown() override {
    cleanup.Run();
    platform::ProcessMessages();
    platform::DiscardMessages();
    platform::SetErrorSink({});
  }

  virtual bool NeedsServer() const { return true; }

  // Windows and handles that a test opens directly go through this; memory
  // that a device may still touch belongs in the fixture, not the test body.
  test_support::AudioCleanup cleanup;

  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> g(errorsLock_);
    return errors_;
  }
  std::string AllErrors() {
    std::string all;
    for (const std::string& e : Errors()) all += "\n  " + e;
    return all;
  }
  int ErrorsContaining(const std::string& text) {
    int n = 0;
    for (const std::string& e : Errors()) n += e.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex errorsLock_;
  std::vector<std::string> errors_;
};
