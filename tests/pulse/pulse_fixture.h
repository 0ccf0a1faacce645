// Tests against the private PulseAudio server that the test command starts
// (scripts/pulse-server.sh): skipped when PULSE_SERVER is not set.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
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
    if (std::string(pulse_test::BackendUnderTest()) == "pipewire" && !pulse_test::OnPipeWire())
      GTEST_SKIP() << "the pipewire backend needs a PipeWire server (scripts/pipewire-server.sh)";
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
    platform::DeliverErrorReports();  // those a device thread made wait for the loop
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

// The same on a server of the test's own (started for each test, stopped
// after it), for tests that change its defaults or kill it.
class OwnServerTest : public PulseTest {
 protected:
  void SetUp() override {
    PulseTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(server.Start()) << "could not start a private server";
    use.emplace(server.Address(), pulse_test::BackendUnderTest(), server.PipeWireDir());
  }
  void TearDown() override {
    PulseTest::TearDown();
    use.reset();
  }

  pulse_test::PrivateServer server;
  std::optional<pulse_test::ServerSwitch> use;
};
