// The error event of both components, on the virtual device's manual clock:
// a device or server that goes away while open gives every buffer or copy
// back, then OnError, then OnClose, once each; a refused Open and the
// virtual device serving for a missing server are told too, from the loop.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvanta/orvanta.h"
#include "support/virtual_audio_fixture.h"

using namespace orvanta;

namespace {

const char* KindName(TOVErrorKind kind) {
  switch (kind) {
    case ekDeviceGone: return "device gone";
    case ekServerGone: return "server gone";
    case ekRefused: return "refused";
    case ekVirtualDevice: return "virtual device";
  }
  return "?";
}

class ErrorEventTest : public VirtualAudioTest {
 protected:
  void SetUp() override {
    VirtualAudioTest::SetUp();
    in = std::make_unique<TOrvantaIn>(nullptr);
    out = std::make_unique<TOrvantaOut>(nullptr);
    // A lost device fails at once here: no wait for it to come back.
    in->SetRecoveryTime(0);
    out->SetRecoveryTime(0);
    in->SetOnData([this](TObject*, char*, std::int32_t size) { events.push_back("in data " + std::to_string(size)); });
    in->SetOnClose([this](TObject*) { events.push_back("in close"); });
    in->SetOnError([this](TObject* s, TOVErrorKind kind, const std::string& why) {
      EXPECT_EQ(s, in.get());
      events.push_back(std::string("in error: ") + KindName(kind));
      reasons.push_back(why);
      if (onInError) onInError();
    });
    out->SetOnClose([this](TObject*) { events.push_back("out close"); });
    out->SetOnError([this](TObject* s, TOVErrorKind kind, const std::string& why) {
      EXPECT_EQ(s, out.get());
      events.push_back(std::string("out error: ") + KindName(kind) + ", " + std::to_string(out->QueuedCount()) +
                       " copies queued");
      reasons.push_back(why);
    });
  }
  void TearDown() override {
    in.reset();
    out.reset();
    VirtualAudioTest::TearDown();
  }

  std::unique_ptr<TOrvantaIn> in;
  std::unique_ptr<TOrvantaOut> out;
  std::vector<std::string> events, reasons;
  std::function<void()> onInError;
};

TEST_F(ErrorEventTest, AFailureGivesEverythingBackThenTheErrorThenTheCloseOnceEach) {
  struct Case {
    platform::audio::FailureKind kind;
    const char* told;
  };
  for (const Case c : {Case{platform::audio::FailureKind::ServerGone, "server gone"},
                       Case{platform::audio::FailureKind::DeviceGone, "device gone"}}) {
    SCOPED_TRACE(c.told);
    events.clear();
    reasons.clear();
    UseInputPattern(4096);
    in->SetBufferSize(64);
    in->SetMaxBuffers(3);
    ASSERT_TRUE(in->Open());
    ASSERT_TRUE(out->Open());
    const std::vector<char> block(256, 0x40);
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(out->Play(block.data(), 256));
    Run(10);  // about 80 bytes recorded: one buffer delivered, the next partly filled
    events.clear();
    platform::audio::virtual_clock::FailOpenStreams("the server went away", c.kind);
    platform::ProcessMessages();
    // Each component in its order: the partly filled buffer came back with
    // what it held (every copy came back), then the error, then the close.
    std::vector<std::string> inEvents, outEvents;
    for (const std::string& e : events) (e.rfind("in ", 0) == 0 ? inEvents : outEvents).push_back(e);
    ASSERT_EQ(inEvents.size(), 3u) << ::testing::PrintToString(events);
    EXPECT_EQ(inEvents[0].rfind("in data ", 0), 0u);
    EXPECT_EQ(inEvents[1], std::string("in error: ") + c.told);
    EXPECT_EQ(inEvents[2], "in close");
    EXPECT_EQ(outEvents, (std::vector<std::string>{std::string("out error: ") + c.told + ", 0 copies queued",
                                                   "out close"}));
    EXPECT_EQ(reasons, (std::vector<std::string>{"the server went away", "the server went away"}));
    EXPECT_FALSE(in->IsOpen());
    EXPECT_FALSE(out->IsOpen());
    EXPECT_EQ(in->BufferCount(), 0);
    // A later Close does nothing; nothing more comes.
    in->Close();
    out->Close();
    Run(20);
    EXPECT_EQ(events.size(), 5u) << ::testing::PrintToString(events);
  }
}

TEST_F(ErrorEventTest, TheHandlerMayOpenAgainAndTheNewDeviceStaysOpen) {
  UseInputPattern(4096);
  in->SetBufferSize(64);
  ASSERT_TRUE(in->Open());
  Run(10);
  const std::int32_t failed = in->DeviceID();
  onInError = [this] {
    onInError = nullptr;
    EXPECT_TRUE(in->Open());  // closes the failed device first
  };
  platform::audio::virtual_clock::FailOpenStreams("gone");
  platform::ProcessMessages();
  EXPECT_TRUE(in->IsOpen());
  EXPECT_NE(in->DeviceID(), failed);
  events.clear();
  Run(20);
  EXPECT_FALSE(events.empty());
  for (const std::string& e : events) EXPECT_EQ(e.rfind("in data ", 0), 0u) << e;
}

TEST_F(ErrorEventTest, ARefusedOpenIsToldFromTheLoopNamingTheFormat) {
  in->SetSampleBits(64);
  in->SetSampleFormat(sfFloat);
  in->SetChannels(2);
  in->SetSamples(48000);
  EXPECT_FALSE(in->Open());
  EXPECT_TRUE(events.empty()) << "told inside Open";
  platform::ProcessMessages();
  ASSERT_EQ(events, std::vector<std::string>{"in error: refused"});
  EXPECT_NE(reasons[0].find("64-bit float, 2 channels, 48000 Hz"), std::string::npos) << reasons[0];
  // A device number that does not exist: the service's answer, with the format.
  out->SetDevice(wvDevice9);
  EXPECT_FALSE(out->Open());
  platform::ProcessMessages();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "out error: refused, 0 copies queued");
  EXPECT_NE(reasons[1].find("8-bit PCM, 1 channel, 8000 Hz"), std::string::npos) << reasons[1];
}

#ifndef _WIN32
// No server answers (none at that address): the virtual device serves, and
// says so once per Open, leaving the component open.
TEST_F(ErrorEventTest, TheVirtualDeviceServingForAMissingServerIsTold) {
  unsetenv("ORVANTA_AUDIO");
  setenv("PULSE_SERVER", "unix:/nonexistent/orvanta-no-server", 1);
  platform::audio::ResetBackendChoice();
  const bool opened = out->Open();
  platform::ProcessMessages();
  unsetenv("PULSE_SERVER");
  ASSERT_TRUE(opened);
  ASSERT_EQ(events, std::vector<std::string>{"out error: virtual device, 0 copies queued"});
  EXPECT_NE(reasons[0].find("no sound server answered"), std::string::npos) << reasons[0];
  EXPECT_TRUE(out->IsOpen());
  out->Close();
  platform::ProcessMessages();
  platform::audio::ResetBackendChoice();
}
#endif

}  // namespace
