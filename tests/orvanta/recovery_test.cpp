// Both components ride out a lost device or server on the virtual device's
// manual clock: they wait for it to come back, go on where they stopped,
// count the time lost, and tell which device serves; when the wait runs out,
// OnError and OnClose come as for any failure. Devices chosen by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/orvanta.h"
#include "platform/audio_service.h"
#include "support/virtual_audio_fixture.h"

using namespace orvanta;
namespace vc = platform::audio::virtual_clock;

namespace {

const char* ChangeName(TOVServingChange change) {
  switch (change) {
    case scDeviceLost: return "device lost";
    case scServerLost: return "server lost";
    case scRecovered: return "recovered";
    case scMoved: return "moved";
  }
  return "?";
}

class RecoveryTest : public VirtualAudioTest {
 protected:
  void SetUp() override {
    VirtualAudioTest::SetUp();
    vc::RestoreServer();
    in = std::make_unique<TOrvantaIn>(nullptr);
    out = std::make_unique<TOrvantaOut>(nullptr);
    in->SetOnData([this](TObject*, char* data, std::int32_t size) {
      positions.push_back(in->StreamPosition());
      received.insert(received.end(), data, data + size);
    });
    in->SetOnDeviceChange([this](TObject*, TOVServingChange c) {
      events.push_back(std::string("in ") + ChangeName(c) + " '" + in->ServingDevice() + "'");
    });
    in->SetOnError([this](TObject*, TOVErrorKind, const std::string& why) { events.push_back("in error: " + why); });
    in->SetOnClose([this](TObject*) { events.push_back("in close"); });
    out->SetOnDeviceChange([this](TObject*, TOVServingChange c) {
      events.push_back(std::string("out ") + ChangeName(c) + " '" + out->ServingDevice() + "'");
    });
    out->SetOnError([this](TObject*, TOVErrorKind, const std::string& why) {
      events.push_back("out error: " + why + " (" + std::to_string(out->QueuedCount()) + " queued)");
    });
    out->SetOnClose([this](TObject*) { events.push_back("out close"); });
  }
  void TearDown() override {
    in.reset();
    out.reset();
    vc::RestoreServer();
    VirtualAudioTest::TearDown();
  }
  // The server comes back; the waiting streams try again from the loop.
  void Restore() {
    vc::RestoreServer();
    platform::AudioTryRecoveryNow();
    platform::ProcessMessages();
  }

  std::unique_ptr<TOrvantaIn> in;
  std::unique_ptr<TOrvantaOut> out;
  std::vector<std::string> events;
  std::vector<char> received;
  std::vector<std::int64_t> positions;
};

TEST_F(RecoveryTest, CaptureGoesOnAfterTheServerReturnsAndCountsTheGapWhereItFell) {
  UseInputPattern(1 << 16);
  in->SetSamples(8000);  // 8 bytes a millisecond
  in->SetBufferSize(80);
  in->SetMaxBuffers(3);
  ASSERT_TRUE(in->Open());
  Run(105);  // 840 bytes: ten buffers, and 40 bytes of the next
  EXPECT_EQ(in->ServingDevice(), "virtual-input");
  vc::KillServer("the server died");
  platform::ProcessMessages();
  Run(500);  // nothing comes back: the server is down
  const std::size_t before = received.size();
  EXPECT_EQ(before, 800u);  // the part-filled buffer waits, for the device may come back
  Restore();
  Run(100);
  EXPECT_EQ(events, (std::vector<std::string>{"in server lost ''", "in recovered 'virtual-input'"}));
  EXPECT_TRUE(in->IsOpen());
  // The 500 ms lost count as 4000 bytes, placed just after the last byte before.
  EXPECT_EQ(in->DroppedBytes(), 4000);
  const auto after = std::find(positions.begin(), positions.end(), 840 + 4000);
  ASSERT_NE(after, positions.end()) << ::testing::PrintToString(positions);
  // The part-filled buffer came back at the gap with its 40 bytes, then
  // 100 ms more, as ever.
  EXPECT_EQ(received.size() - before, 40u + 800u);
}

TEST_F(RecoveryTest, CopiesQueuedWhenTheServerWentAwayPlayAfterItInOrder) {
  const std::string path = UseOutputFile();
  out->SetSamples(8000);
  ASSERT_TRUE(out->Open());
  std::vector<char> blocks;
  for (int k = 0; k < 4; ++k) {
    const std::vector<char> block(400, static_cast<char>(0x10 + k));  // 50 ms each
    blocks.insert(blocks.end(), block.begin(), block.end());
    ASSERT_TRUE(out->Play(block.data(), 400));
  }
  Run(70);  // the first block played, the second partly
  vc::KillServer("the server died");
  platform::ProcessMessages();
  Run(300);
  EXPECT_EQ(out->QueuedCount(), 3);
  Restore();
  Run(400);
  EXPECT_EQ(out->QueuedCount(), 0);
  // Every byte once, in order: the second block goes on where it stopped.
  EXPECT_EQ(ReadFile(path), blocks);
  EXPECT_EQ(out->Underruns(), 1);
  EXPECT_EQ(out->SilenceBytes(), 2400);  // the 300 ms the server was away
  EXPECT_EQ(events, (std::vector<std::string>{"out server lost ''", "out recovered 'virtual-output'"}));
}

// What the new device plays and records goes on exactly where the lost one
// stopped, in the files the streams opened with, even when the environment
// names other files by then.
TEST_F(RecoveryTest, StreamsGoOnInTheirOwnFilesFromTheExactByteWhereTheDeviceWasLost) {
  const std::vector<char> input = UseInputPattern(1 << 16);
  const std::string path = UseOutputFile();
  out->SetSamples(8000);
  out->SetSampleBits(16);
  out->SetChannels(2);  // 32 bytes a millisecond, 4 to a frame
  in->SetSamples(8000);
  in->SetBufferSize(80);
  in->SetMaxBuffers(3);
  ASSERT_TRUE(out->Open());
  ASSERT_TRUE(in->Open());
  std::vector<char> blocks;
  int value = 0;
  for (const int size : {8, 404, 1600, 12}) {
    std::vector<char> block(static_cast<std::size_t>(size));
    for (char& b : block) b = static_cast<char>(value++ * 13 % 251);
    blocks.insert(blocks.end(), block.begin(), block.end());
    ASSERT_TRUE(out->Play(block.data(), size));
  }
  Run(5);  // 160 bytes played: the second block partly
  const std::string elsewhere = UseOutputFile();
  UseInputPattern(4096);  // another input now, which must not be read
  vc::KillServer("the server died");
  platform::ProcessMessages();
  Run(100);
  Restore();
  Run(200);
  in->Close();
  EXPECT_EQ(out->QueuedCount(), 0);
  EXPECT_EQ(ReadFile(path), blocks);
  EXPECT_TRUE(ReadFile(elsewhere).empty());
  ASSERT_GE(received.size(), 800u);
  const auto differ = std::mismatch(received.begin(), received.end(), input.begin());
  EXPECT_EQ(differ.first, received.end()) << "the input did not go on where it stopped: byte "
                                          << differ.first - received.begin() << " of " << received.size();
}

TEST_F(RecoveryTest, WhenTheWaitRunsOutEverythingComesBackThenTheErrorThenTheClose) {
  in->SetRecoveryTime(2000);
  out->SetRecoveryTime(2000);
  ASSERT_TRUE(in->Open());
  ASSERT_TRUE(out->Open());
  const std::vector<char> block(800, 0x40);
  ASSERT_TRUE(out->Play(block.data(), 800));
  Run(20);
  vc::KillServer("the server died");
  platform::ProcessMessages();
  Run(1990);
  platform::AudioTryRecoveryNow();
  platform::ProcessMessages();
  EXPECT_TRUE(in->IsOpen());
  Run(20);
  platform::AudioTryRecoveryNow();
  platform::ProcessMessages();
  std::vector<std::string> inEvents, outEvents;
  for (const std::string& e : events) (e.rfind("in ", 0) == 0 ? inEvents : outEvents).push_back(e);
  EXPECT_EQ(inEvents, (std::vector<std::string>{
                          "in server lost ''",
                          "in error: the server died; it did not come back within 2.0 s", "in close"}));
  EXPECT_EQ(outEvents, (std::vector<std::string>{
                           "out server lost ''",
                           "out error: the server died; it did not come back within 2.0 s (0 queued)", "out close"}));
  EXPECT_FALSE(in->IsOpen());
  EXPECT_FALSE(out->IsOpen());
  EXPECT_EQ(in->BufferCount(), 0);
}

TEST_F(RecoveryTest, ADeviceThatFailsAgainSoonAfterEachReturnIsAwaitedOnceNotForEver) {
  in->SetRecoveryTime(2000);
  ASSERT_TRUE(in->Open());
  // It comes back at once each time, and fails again half a second later.
  int failures = 0;
  while (in->IsOpen() && failures < 10) {
    Run(500);
    vc::FailOpenStreams("the device hiccuped", platform::audio::FailureKind::DeviceGone);
    ++failures;
    platform::ProcessMessages();
  }
  EXPECT_FALSE(in->IsOpen());
  EXPECT_EQ(failures, 5);  // 2 s after the first loss
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2],
            "in error: the device hiccuped; it did not come back within 2.0 s");
}

TEST_F(RecoveryTest, AChosenDeviceIsAwaitedByNameAndTheDefaultIsFollowed) {
  using platform::audio::Direction;
  platform::ListAudioDevices();  // the backend is chosen, and starts with its own two devices
  ASSERT_TRUE(vc::AddDevice(Direction::Input, "usb-mic", "A USB microphone"));
  in->SetDeviceName("usb-mic");
  ASSERT_TRUE(in->Open());
  TOrvantaIn onDefault(nullptr);
  onDefault.SetOnDeviceChange([&](TObject*, TOVServingChange c) {
    events.push_back(std::string("default ") + ChangeName(c) + " '" + onDefault.ServingDevice() + "'");
  });
  ASSERT_TRUE(onDefault.Open());
  Run(20);
  EXPECT_EQ(in->ServingDevice(), "usb-mic");
  // Unplugged: the chosen device is awaited; the default stays.
  vc::RemoveDevice(Direction::Input, "usb-mic");
  platform::ProcessMessages();
  Run(100);
  // Another device comes first in the list: the same name is what counts.
  vc::AddDevice(Direction::Input, "other-mic", "Another microphone");
  vc::AddDevice(Direction::Input, "usb-mic", "A USB microphone");
  platform::AudioTryRecoveryNow();
  platform::ProcessMessages();
  EXPECT_EQ(in->ServingDevice(), "usb-mic");
  // The default moves: the stream on it follows and says so.
  vc::SetDefaultDevice(Direction::Input, "other-mic");
  platform::ProcessMessages();
  EXPECT_EQ(events, (std::vector<std::string>{"in device lost ''", "in recovered 'usb-mic'",
                                              "default moved 'other-mic'"}));
  EXPECT_TRUE(in->IsOpen());
  Run(300);  // the loss is told before the next buffer
  EXPECT_EQ(in->DroppedBytes(), 800);  // 100 ms of 8000 Hz
  onDefault.Close();
  in->Close();
  platform::ProcessMessages();
}

TEST_F(RecoveryTest, DevicesAreChosenByNameAndAnUnknownNameIsRefusedFromTheLoop) {
  struct Case {
    const char* name;
    bool opens;
    const char* serving;
  };
  for (const Case c : {Case{"", true, "virtual-input"}, Case{"default", true, "virtual-input"},
                       Case{"virtual-input", true, "virtual-input"}, Case{"no-such-mic", false, ""}}) {
    SCOPED_TRACE(c.name);
    events.clear();
    in->SetDeviceName(c.name);
    EXPECT_EQ(in->Open(), c.opens);
    platform::ProcessMessages();
    EXPECT_EQ(in->ServingDevice(), c.serving);
    if (!c.opens) {
      EXPECT_EQ(events, std::vector<std::string>{
                            "in error: no sound input named 'no-such-mic' is there (orvanta devices lists them)"});
    }
    in->Close();
    platform::ProcessMessages();
  }
}

}  // namespace
