// Device changes on a real server, each told within a second: a null sink
// loaded and unloaded, a default set, and the server killed and started
// again. On a server of the test's own, so that the shared one keeps its
// sinks and defaults.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pulse_fixture.h"

namespace {

using namespace std::chrono_literals;

class DeviceWatchOnServer : public OwnServerTest {
 protected:
  void SetUp() override {
    OwnServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    devices = std::make_unique<orvanta::TOrvantaDevices>(nullptr);
    devices->SetOnChange([this](orvanta::TObject*, const orvanta::TOVDeviceChange& c) { heard.push_back(c); });
    devices->SetActive(true);
    ASSERT_EQ(devices->Devices().backend, pulse_test::BackendUnderTest());
  }
  void TearDown() override {
    devices.reset();
    OwnServerTest::TearDown();
  }

  // pactl on the test's server; its first line of output.
  static std::string Pactl(const std::string& args) {
    std::string line;
    if (std::FILE* p = popen(("pactl " + args + " 2>/dev/null").c_str(), "r")) {
      char buffer[128] = {};
      if (std::fgets(buffer, sizeof buffer, p)) line.assign(buffer, std::strcspn(buffer, "\n"));
      if (pclose(p) != 0) line = "failed";
    }
    return line;
  }

  // Waits for a change of that kind and direction naming `name`.
  bool Heard(orvanta::TOVDeviceChangeKind kind, orvanta::TOVDirection direction, const std::string& name,
             std::chrono::milliseconds within = 1000ms) {
    return pulse_test::RunLoopUntil(
        [&] {
          for (const auto& c : heard)
            if (c.kind == kind && c.direction == direction && c.name == name) return true;
          return false;
        },
        within);
  }

  std::string AllHeard() const {
    std::string all;
    for (const auto& c : heard) all += "\n  " + c.text;
    return all.empty() ? " nothing" : all;
  }

  std::unique_ptr<orvanta::TOrvantaDevices> devices;
  std::vector<orvanta::TOVDeviceChange> heard;
};

TEST_F(DeviceWatchOnServer, ANullSinkLoadedAndUnloadedIsToldWithinASecond) {
  const std::string module = Pactl("load-module module-null-sink sink_name=orvanta_watched");
  ASSERT_FALSE(module.empty() || module == "failed") << "pactl could not load a null sink";
  EXPECT_TRUE(Heard(orvanta::dcAdded, orvanta::drOutput, "orvanta_watched")) << "heard:" << AllHeard();
  // Its monitor comes as an input.
  EXPECT_TRUE(Heard(orvanta::dcAdded, orvanta::drInput, "orvanta_watched.monitor")) << "heard:" << AllHeard();

  heard.clear();
  ASSERT_NE(Pactl("unload-module " + module), "failed");
  EXPECT_TRUE(Heard(orvanta::dcRemoved, orvanta::drOutput, "orvanta_watched")) << "heard:" << AllHeard();
  EXPECT_TRUE(Heard(orvanta::dcRemoved, orvanta::drInput, "orvanta_watched.monitor")) << "heard:" << AllHeard();
}

TEST_F(DeviceWatchOnServer, ADefaultSetWithPactlIsToldWithinASecond) {
  ASSERT_NE(Pactl("set-default-sink orvanta_out"), "failed");
  EXPECT_TRUE(Heard(orvanta::dcDefaultMoved, orvanta::drOutput, "orvanta_out")) << "heard:" << AllHeard();
  ASSERT_NE(Pactl("set-default-source orvanta_in.monitor"), "failed");
  EXPECT_TRUE(Heard(orvanta::dcDefaultMoved, orvanta::drInput, "orvanta_in.monitor")) << "heard:" << AllHeard();
  for (const auto& c : heard) EXPECT_NE(c.kind, orvanta::dcRemoved) << c.text;
}

TEST_F(DeviceWatchOnServer, AServerThatDiesAndComesBackIsTold) {
  server.Crash();
  EXPECT_TRUE(Heard(orvanta::dcRemoved, orvanta::drOutput, "orvanta_out")) << "heard:" << AllHeard();
  EXPECT_TRUE(devices->Devices().outputs.empty());

  heard.clear();
  ASSERT_TRUE(server.Start());
  // Noticed by the watch's retries alone: nobody opens or lists meanwhile.
  EXPECT_TRUE(Heard(orvanta::dcAdded, orvanta::drOutput, "orvanta_out", 3000ms)) << "heard:" << AllHeard();
  EXPECT_TRUE(Heard(orvanta::dcDefaultMoved, orvanta::drOutput, "orvanta_default", 1000ms)) << "heard:" << AllHeard();
}

}  // namespace
