// A server that dies mid-stream, one that comes back, and none at all.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/audio_service.h"
#include "pulse_fixture.h"

namespace {

using namespace std::chrono_literals;

// The components on a server of the test's own, which it may kill.
class ServerLoss : public OwnServerTest {
 protected:
  void SetUp() override {
    OwnServerTest::SetUp();
    // A skip or a fatal failure inside the base SetUp returns from that function alone, so it has
    // to be looked for here before the components are configured.
    if (IsSkipped() || HasFatalFailure()) return;
    in.SetSamples(11025);
    in.SetMaxBuffers(3);
    in.SetBufferSize(11025);  // a second each: the first is part-filled when the server dies
    // The handlers do no checking of their own: they count or append to the members below, and the
    // tests poll those while the message loop runs.
    in.SetOnOpen([this](orvanta::TObject*) { ++inOpened; });
    in.SetOnData([this](orvanta::TObject*, char*, std::int32_t size) { sizes.push_back(size); });
    out.SetSamples(11025);
    out.SetOnOpen([this](orvanta::TObject*) { ++outOpened; });
    out.SetOnDone([this](orvanta::TObject*) { ++done; });
    in.SetOnError([this](orvanta::TObject*, orvanta::TOVErrorKind kind, const std::string&) {
      events.push_back("in error " + std::to_string(kind));
    });
    in.SetOnClose([this](orvanta::TObject*) { events.push_back("in close"); });
    out.SetOnError([this](orvanta::TObject*, orvanta::TOVErrorKind kind, const std::string&) {
      // The queue length is read inside the handler, so the recorded text shows whether the played
      // copies had been given back by the time the error was reported.
      events.push_back("out error " + std::to_string(kind) + ", " + std::to_string(out.QueuedCount()) + " queued");
    });
    out.SetOnClose([this](orvanta::TObject*) { events.push_back("out close"); });
    // Unless a test waits for the server, a lost one fails at once.
    in.SetRecoveryTime(0);
    out.SetRecoveryTime(0);
  }
  void TearDown() override {
    // The handlers write to sizes and events, which are declared after the components and so
    // destroyed before them. Closing here means neither component is still open when those vectors
    // go.
    in.Close();
    out.Close();
    OwnServerTest::TearDown();
  }

  void OpenBoth() {
    ASSERT_TRUE(in.Open());
    ASSERT_TRUE(out.Open());
    // Waits for exactly one open notification from each side, so a test that opens a second time
    // must zero both counters first.
    ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return inOpened == 1 && outOpened == 1; }, 5s));
  }

  orvanta::TOrvantaIn in{nullptr};
  orvanta::TOrvantaOut out{nullptr};
  int inOpened = 0, outOpened = 0, done = 0;
  std::vector<std::int32_t> sizes;
  std::vector<std::string> events;
};

TEST_F(ServerLoss, EveryPendingBufferComesBackAndTheFailureIsReportedOnce) {
  OpenBoth();
  const std::vector<char> second(11025, 0x40);
  // Three blocks of a second each are queued and 400 ms pass, so when the server dies the first
  // block is still playing and no input buffer has filled up. Both are asserted below, since
  // otherwise the later counts would prove nothing.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(out.Play(second.data(), static_cast<std::int32_t>(second.size())));
  pulse_test::RunLoopFor(400ms);
  ASSERT_EQ(done, 0);
  ASSERT_TRUE(sizes.empty());

  server.Crash();
  // Waits for the whole outcome: three OnDone calls, the part-filled input buffer, and an error
  // and a close from each component, which makes four events.
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return done == 3 && !sizes.empty() && events.size() >= 4; }, 5s))
      << done << " of 3 blocks and " << sizes.size() << " buffers came back; events "
      << ::testing::PrintToString(events);
  // The buffer being filled holds what was recorded before the end; the
  // empty ones fire no OnData.
  ASSERT_EQ(sizes.size(), 1u);
  // About 400 ms at 11025 bytes a second is some 4410 bytes. The exact amount depends on timing,
  // so the test asks just for more than nothing and less than a full buffer.
  EXPECT_GT(sizes[0], 0);
  EXPECT_LT(sizes[0], 11025);
  EXPECT_FALSE(out.IsPlaying());
  EXPECT_EQ(out.QueuedCount(), 0);
  // Each component: its error (the server went away), then its close, once;
  // every copy was back before the output's error.
  const std::string server = std::to_string(orvanta::ekServerGone);
  std::vector<std::string> inEvents, outEvents;
  // rfind with position 0 is a prefix test. The events are split by component because the order
  // within one is fixed, while the two may interleave either way.
  for (const std::string& e : events) (e.rfind("in ", 0) == 0 ? inEvents : outEvents).push_back(e);
  // Here server is the local text of the error kind, hiding the fixture's server object of the
  // same name.
  EXPECT_EQ(inEvents, (std::vector<std::string>{"in error " + server, "in close"}));
  EXPECT_EQ(outEvents, (std::vector<std::string>{"out error " + server + ", 0 queued", "out close"}));
  EXPECT_FALSE(in.IsOpen());
  EXPECT_FALSE(out.IsOpen());

  // Later calls answer non-zero; nothing more comes.
  EXPECT_NE(platform::waveInStart(in.DeviceID()), platform::MMSYSERR_NOERROR);
  // Runs the loop a little longer so that a late or repeated notification would show up in the two
  // counts below.
  pulse_test::RunLoopFor(200ms);
  EXPECT_EQ(sizes.size(), 1u);
  EXPECT_EQ(events.size(), 4u);

  EXPECT_EQ(ErrorsContaining("audio input failed"), 1);
  EXPECT_EQ(ErrorsContaining("audio output failed"), 1);
  in.Close();
  out.Close();
  EXPECT_FALSE(in.IsOpen());
  EXPECT_FALSE(out.IsOpen());
}

TEST_F(ServerLoss, AServerThatComesBackIsUsedAtTheNextOpen) {
  OpenBoth();
  server.Crash();
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return !in.IsOpen() && !out.IsOpen(); }, 5s));
  in.Close();
  out.Close();
  // No server: opening fails at once.
  EXPECT_FALSE(in.Open());
  EXPECT_FALSE(out.Open());

  ASSERT_TRUE(server.Start());
  // 1100 bytes last about a tenth of a second here, so two full buffers arrive soon after the
  // reopening.
  in.SetBufferSize(1100);
  inOpened = outOpened = 0;
  // The crash may have handed back a part-filled buffer, which would upset the check that the
  // first size is 1100.
  sizes.clear();
  OpenBoth();
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return sizes.size() >= 2; }, 5s));
  EXPECT_EQ(sizes[0], 1100);
  const std::vector<char> block(1100, 0x40);
  ASSERT_TRUE(out.Play(block.data(), static_cast<std::int32_t>(block.size())));
  // done needs no reset: nothing was played before the crash, so it still stands at 0.
  EXPECT_TRUE(pulse_test::RunLoopUntil([&] { return done == 1; }, 5s));
}

// A device that goes away mid-stream ends its streams as a dead server does.
TEST_F(ServerLoss, AServerBackWithinTheRecoveryTimeIsRiddenThrough) {
  // Ten seconds replaces the zero from SetUp and is far longer than the outage of about one
  // second, so the components should stay open and resume by themselves.
  in.SetRecoveryTime(10000);
  out.SetRecoveryTime(10000);
  in.SetBufferSize(1100);
  std::vector<std::string> changes;
  in.SetOnDeviceChange([&](orvanta::TObject*, orvanta::TOVServingChange c) {
    // Records the serving device at the moment of the change: an empty name when the server is
    // lost, the old name once it is back.
    changes.push_back("in " + std::to_string(c) + " '" + in.ServingDevice() + "'");
  });
  out.SetOnDeviceChange([&](orvanta::TObject*, orvanta::TOVServingChange c) {
    changes.push_back("out " + std::to_string(c) + " '" + out.ServingDevice() + "'");
  });
  OpenBoth();
  const std::string serving = in.ServingDevice();
  EXPECT_FALSE(serving.empty());
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return sizes.size() >= 2; }, 5s));
  const std::vector<char> second(11025, 0x40);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(out.Play(second.data(), static_cast<std::int32_t>(second.size())));
  pulse_test::RunLoopFor(300ms);

  server.Crash();
  pulse_test::RunLoopFor(1000ms);
  EXPECT_TRUE(in.IsOpen());
  EXPECT_TRUE(out.IsOpen());
  EXPECT_GT(out.QueuedCount(), 0);  // the copies wait for the server
  ASSERT_TRUE(server.Start());
  // Counted after the restart, so the three buffers waited for are ones delivered from here on.
  const std::size_t before = sizes.size();
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return sizes.size() >= before + 3 && done == 3; }, 8s))
      << sizes.size() - before << " buffers and " << done << " of 3 blocks after the return; changes "
      << ::testing::PrintToString(changes);
  EXPECT_TRUE(events.empty()) << ::testing::PrintToString(events);
  // A second or more went by without a server: lost input, one underrun.
  EXPECT_GE(in.DroppedBytes(), 11025);
  EXPECT_EQ(out.Underruns(), 1);
  EXPECT_GE(out.SilenceBytes(), 11025);
  const std::string lost = std::to_string(orvanta::scServerLost), back = std::to_string(orvanta::scRecovered);
  std::vector<std::string> inChanges, outChanges;
  for (const std::string& e : changes) (e.rfind("in ", 0) == 0 ? inChanges : outChanges).push_back(e);
  EXPECT_EQ(inChanges, (std::vector<std::string>{"in " + lost + " ''", "in " + back + " '" + serving + "'"}));
  ASSERT_EQ(outChanges.size(), 2u) << ::testing::PrintToString(changes);
  EXPECT_EQ(outChanges[0], "out " + lost + " ''");
}

TEST_F(PulseTest, ADeviceThatVanishesGivesBackEveryBuffer) {
  std::string module;
  if (std::FILE* p = popen("pactl load-module module-null-sink sink_name=orvanta_vanishing", "r")) {
    char line[64] = {};
    // pactl prints the index of the new module; the newline is cut off so that the index can go
    // into the unload command.
    if (std::fgets(line, sizeof line, p)) module = std::string(line).substr(0, std::strcspn(line, "\n"));
    pclose(p);
  }
  ASSERT_FALSE(module.empty()) << "pactl could not load a null sink";
  // Run twice: once by the test to make the device vanish and once by the guard on the way out,
  // when the module may already be gone, so its complaint is discarded.
  const std::string unload = "pactl unload-module " + module + " 2>/dev/null";
  // Whatever happens below, the shared server loses the sink again.
  std::unique_ptr<const std::string, void (*)(const std::string*)> guard(
      &unload, [](const std::string* command) { (void)std::system(command->c_str()); });
  const int input = pulse_test::InputNumber("orvanta_vanishing.monitor");
  const int output = pulse_test::OutputNumber("orvanta_vanishing");
  if (input < 0 || output < 0) GTEST_SKIP() << "the new sink is not among devices 0..9";
  orvanta::TOrvantaIn in(nullptr);
  orvanta::TOrvantaOut out(nullptr);
  in.SetDevice(pulse_test::DeviceFor(input));
  in.SetBufferSize(800);
  out.SetDevice(pulse_test::DeviceFor(output));
  // A chosen device is awaited by name: this one never comes back.
  in.SetRecoveryTime(1500);
  out.SetRecoveryTime(1500);
  int data = 0, done = 0;
  std::vector<std::string> events;
  in.SetOnData([&](orvanta::TObject*, char*, std::int32_t) { ++data; });
  out.SetOnDone([&](orvanta::TObject*) { ++done; });
  in.SetOnError([&](orvanta::TObject*, orvanta::TOVErrorKind kind, const std::string& why) {
    events.push_back("in error " + std::to_string(kind));
    EXPECT_NE(why.find("orvanta_vanishing"), std::string::npos) << why;
  });
  in.SetOnClose([&](orvanta::TObject*) { events.push_back("in close"); });
  out.SetOnError([&](orvanta::TObject*, orvanta::TOVErrorKind kind, const std::string&) {
    events.push_back("out error " + std::to_string(kind) + ", " + std::to_string(out.QueuedCount()) + " queued");
  });
  out.SetOnClose([&](orvanta::TObject*) { events.push_back("out close"); });
  ASSERT_TRUE(in.Open());
  ASSERT_TRUE(out.Open());
  const std::vector<char> seconds(3 * 8000, 0x40);
  ASSERT_TRUE(out.Play(seconds.data(), static_cast<std::int32_t>(seconds.size())));
  ASSERT_TRUE(out.Play(seconds.data(), static_cast<std::int32_t>(seconds.size())));
  // Recording runs once the playback has woken the sink.
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return data >= 2; }, 5s));

  EXPECT_EQ(std::system(unload.c_str()), 0);
  EXPECT_TRUE(pulse_test::RunLoopUntil(
      [&] {
        // Every buffer and copy back, then each component's error and close.
        return done == 2 && events.size() >= 4 && ErrorsContaining("went away") >= 2;
      },
      8s))
      << done << " of 2 blocks came back; events " << ::testing::PrintToString(events);
  EXPECT_EQ(ErrorsContaining("went away"), 2) << "errors reported:" << AllErrors();
  // The 1500 ms set above appear here as 1.5 s, once for the input and once for the output.
  EXPECT_EQ(ErrorsContaining("did not come back within 1.5 s"), 2) << "errors reported:" << AllErrors();
  // The server itself is still running, so the kind differs from the one a dead server gives.
  const std::string gone = std::to_string(orvanta::ekDeviceGone);
  std::vector<std::string> inEvents, outEvents;
  for (const std::string& e : events) (e.rfind("in ", 0) == 0 ? inEvents : outEvents).push_back(e);
  EXPECT_EQ(inEvents, (std::vector<std::string>{"in error " + gone, "in close"}));
  EXPECT_EQ(outEvents, (std::vector<std::string>{"out error " + gone + ", 0 queued", "out close"}));
  EXPECT_FALSE(in.IsOpen());
  EXPECT_FALSE(out.IsOpen());
  in.Close();
  out.Close();
  EXPECT_FALSE(in.IsOpen());
  EXPECT_FALSE(out.IsOpen());
}

// No server at all: the service falls back to the virtual device, and says so.
class NoServer : public PulseTest {
 protected:
  bool NeedsServer() const override { return false; }
};

TEST_F(NoServer, FallsBackToTheVirtualDeviceAndSaysSoOnce) {
  // Nothing can listen at a path that does not exist. The null second argument leaves the backend
  // unforced, unlike the last test, which passes pulse.
  pulse_test::ServerSwitch use("unix:/nonexistent/orvanta/native", nullptr);
  EXPECT_EQ(platform::AudioBackendName(), "virtual");
  EXPECT_EQ(platform::ListAudioDevices().backend, "virtual");
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_NE(Errors()[0].find("virtual"), std::string::npos) << Errors()[0];

  orvanta::TOrvantaIn in(nullptr);
  in.SetBufferSize(400);
  int data = 0;
  in.SetOnData([&](orvanta::TObject*, char*, std::int32_t) { ++data; });
  ASSERT_TRUE(in.Open());
  EXPECT_TRUE(pulse_test::RunLoopUntil([&] { return data >= 2; }, 5s));
  in.Close();
  // Opening and closing a component adds no second report of the fallback.
  EXPECT_EQ(Errors().size(), 1u);
}

TEST_F(NoServer, AServerThatAppearsLaterServesTheNextOpen) {
  pulse_test::PrivateServer server;
  // The folder is made, the server not started: nothing answers there yet.
  ASSERT_TRUE(server.Start());
  const std::string address = server.Address();
  server.Crash();
  pulse_test::ServerSwitch use(address, nullptr);
  // This query makes the service settle on the virtual device before the server appears.
  EXPECT_EQ(platform::AudioBackendName(), "virtual");
  ASSERT_TRUE(server.Start());
  // A second on, the next open tries the server again, and it serves.
  std::this_thread::sleep_for(1100ms);
  orvanta::TOrvantaIn in(nullptr);
  ASSERT_TRUE(in.Open());
  EXPECT_EQ(platform::AudioBackendName(), "pulse");
  EXPECT_FALSE(in.ServingDevice().empty());
  EXPECT_NE(in.ServingDevice(), "virtual-input");
  in.Close();
}

TEST_F(NoServer, AskingForPulseWithoutAServerOpensNothing) {
  pulse_test::ServerSwitch use("unix:/nonexistent/orvanta/native", "pulse");
  orvanta::TOrvantaIn in(nullptr);
  orvanta::TOrvantaOut out(nullptr);
  EXPECT_FALSE(in.Open());
  EXPECT_FALSE(out.Open());
  // Naming the backend rules out the fallback, and the two failed opens share a single report.
  EXPECT_EQ(ErrorsContaining("ORVANTA_AUDIO=pulse"), 1);
}

}  // namespace
