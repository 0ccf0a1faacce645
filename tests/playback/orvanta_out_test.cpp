// TOrvantaOut on the virtual device (8000 Hz, 8-bit, mono by default: eight
// bytes per millisecond of device time).
#include <vector>

#include "playback_fixture.h"

namespace playback_test {
namespace {

using orvanta::TOrvantaOut;
using platform::AudioCall;
using platform::CallCount;
using platform::MM_WOM_DONE;
using platform::TMessage;
using platform::WAVEHDR;

// Takes the messages the devices have posted, without handling them.
std::vector<platform::MSG> TakeMessages() {
  std::vector<platform::MSG> taken;
  platform::MSG m;
  while (platform::PeekMessage(m, true)) taken.push_back(m);
  return taken;
}

void Deliver(TOrvantaOut& out, platform::WPARAM handle, platform::LPARAM header) {
  TMessage m{MM_WOM_DONE, handle, header, 0};
  out.WndProc(m);
}

// An address that held a header once and is freed now: reading it is a fault
// that the address sanitizer reports.
platform::LPARAM FreedHeaderAddress() {
  char* h = platform::AllocateBlock(sizeof(WAVEHDR));
  const auto address = reinterpret_cast<platform::LPARAM>(h);
  platform::FreeBlock(h);
  return address;
}

TEST_F(PlaybackTest, PlaysPrivateCopiesInOrderAndReleasesEachOncePlayed) {
  Events ev;
  TOrvantaOut out(nullptr);
  Watch(out, ev);
  ASSERT_TRUE(out.Open());
  platform::ProcessMessages();
  EXPECT_EQ(ev.opens, 1);

  const std::string a = Bytes(80, 1), b = Bytes(1, 2), c = Bytes(159, 3);
  std::string caller = a;
  EXPECT_TRUE(out.Play(caller.data(), static_cast<std::int32_t>(caller.size())));
  caller.assign(caller.size(), 'x');  // the caller's block is free as soon as Play returns
  EXPECT_TRUE(out.Play(b.data(), 1));
  EXPECT_TRUE(out.Play(c.data(), 159));
  EXPECT_EQ(out.QueuedCount(), 3);
  EXPECT_TRUE(out.IsPlaying());
  EXPECT_EQ(BlocksHeld(), 6) << "a header and a block per copy";

  Run(10);  // exactly the first copy
  EXPECT_EQ(ev.dones, 1);
  EXPECT_EQ(out.QueuedCount(), 2);
  EXPECT_EQ(BlocksHeld(), 4);

  Run(30);
  EXPECT_EQ(ev.dones, 3);
  EXPECT_EQ(out.QueuedCount(), 0);
  EXPECT_FALSE(out.IsPlaying());
  EXPECT_EQ(BlocksHeld(), 0);
  EXPECT_TRUE(SameBytes(Output(), a + b + c));
}

TEST_F(PlaybackTest, DoneReportedOutOfOrderUnlinksFromTheMiddle) {
  Events ev;
  TOrvantaOut out(nullptr);
  Watch(out, ev);
  ASSERT_TRUE(out.Open());
  platform::ProcessMessages();
  for (int k = 0; k < 3; ++k) out.Play(Bytes(8, k).data(), 8);
  platform::audio::virtual_clock::Advance(std::chrono::milliseconds(3));
  const std::vector<platform::MSG> done = TakeMessages();
  ASSERT_EQ(done.size(), 3u);

  platform::DispatchMessage(done[1]);
  EXPECT_EQ(out.QueuedCount(), 2);
  platform::DispatchMessage(done[2]);
  EXPECT_EQ(out.QueuedCount(), 1);
  platform::DispatchMessage(done[1]);  // again: its copy is gone and is not read
  EXPECT_EQ(out.QueuedCount(), 1);
  platform::DispatchMessage(done[0]);
  EXPECT_EQ(out.QueuedCount(), 0);
  EXPECT_FALSE(out.IsPlaying());
  EXPECT_EQ(ev.dones, 4);
  EXPECT_EQ(BlocksHeld(), 0);
}

TEST_F(PlaybackTest, CloseResetsReleasesEveryCopyAndLateDonesFreeNothing) {
  Events ev;
  TOrvantaOut out(nullptr);
  Watch(out, ev);
  ASSERT_TRUE(out.Open());
  const std::int32_t handle = out.DeviceID();
  const std::string a = Bytes(80, 1);
  out.Play(a.data(), 80);
  out.Play(Bytes(80, 2).data(), 80);
  out.Play(Bytes(80, 3).data(), 80);
  Run(5);  // half of the first copy

  out.Close();
  EXPECT_EQ(CallCount(AudioCall::OutReset), 1);
  EXPECT_EQ(BlocksHeld(), 0) << "every copy is released by Close itself";
  EXPECT_FALSE(out.IsOpen());
  EXPECT_FALSE(out.IsPlaying());
  EXPECT_EQ(out.DeviceID(), handle) << "the handle is kept after Close";

  platform::ProcessMessages();  // the three copies the reset gave back, then the close
  EXPECT_EQ(ev.dones, 3);
  EXPECT_EQ(ev.closes, 1);
  EXPECT_TRUE(SameBytes(Output(), a.substr(0, 40)));
}

TEST_F(PlaybackTest, ZeroSizeBlockQueuesAHeaderWithoutABlock) {
  Events ev;
  TOrvantaOut out(nullptr);
  Watch(out, ev);
  ASSERT_TRUE(out.Open());
  EXPECT_TRUE(out.Play(nullptr, 0));
  EXPECT_EQ(out.QueuedCount(), 1);
  EXPECT_EQ(BlocksHeld(), 1);
  EXPECT_EQ(CallCount(AudioCall::OutPrepare), 1);
  EXPECT_EQ(CallCount(AudioCall::OutWrite), 1);
  Run(1);
  EXPECT_EQ(ev.dones, 1);
  EXPECT_EQ(out.QueuedCount(), 0);
}

// Copies that no done notification would ever release are not taken.
TEST_F(PlaybackTest, RefusesBlocksWhenNotOpenOrOfNegativeSizeOrWithoutData) {
  TOrvantaOut out(nullptr);
  const std::string a = Bytes(16, 1);
  EXPECT_FALSE(out.Play(a.data(), 16)) << "never opened";
  out.Close();
  EXPECT_EQ(CallCount(AudioCall::OutReset), 0) << "Close of a component never opened calls nothing";
  EXPECT_EQ(CallCount(AudioCall::OutClose), 0);

  ASSERT_TRUE(out.Open());
  EXPECT_FALSE(out.Play(a.data(), -1));
  EXPECT_FALSE(out.Play(a.data(), INT32_MIN));
  EXPECT_FALSE(out.Play(nullptr, 16));
  EXPECT_EQ(out.QueuedCount(), 0);
  EXPECT_FALSE(out.IsPlaying());

  out.Close();
  EXPECT_FALSE(out.Play(a.data(), 16)) << "closed";
  EXPECT_EQ(out.QueuedCount(), 0);
  EXPECT_EQ(CallCount(AudioCall::OutPrepare), 0);
  EXPECT_EQ(BlocksHeld(), 0);
}

// Done notifications that do not name a copy the open device has given back
// release nothing and read nothing, but still fire OnDone.
TEST_F(PlaybackTest, DoneNotificationsThatNameNoGivenBackCopyFreeNothing) {
  Events ev;
  TOrvantaOut out(nullptr);
  Watch(out, ev);
  ASSERT_TRUE(out.Open());
  const auto handle = static_cast<platform::WPARAM>(out.DeviceID());
  out.Play(Bytes(80, 1).data(), 80);
  platform::ProcessMessages();

  Deliver(out, handle, 0);
  Deliver(out, handle, FreedHeaderAddress());
  EXPECT_EQ(out.ReleaseBuffer(nullptr), true);
  EXPECT_EQ(out.ReleaseBuffer(reinterpret_cast<WAVEHDR*>(FreedHeaderAddress())), true);
  EXPECT_EQ(out.QueuedCount(), 1);

  platform::audio::virtual_clock::Advance(std::chrono::milliseconds(10));
  const std::vector<platform::MSG> done = TakeMessages();
  ASSERT_EQ(done.size(), 1u);
  Deliver(out, handle + 1000, done[0].lParam);  // another device's notification
  EXPECT_EQ(out.QueuedCount(), 1);
  platform::DispatchMessage(done[0]);
  EXPECT_EQ(out.QueuedCount(), 0);
  EXPECT_EQ(ev.dones, 4);
}

// A notification of a closed device may name the address that a copy of a
// later Play got from the allocator. Whether or not the address was reused,
// the new copy stays queued and plays.
TEST_F(PlaybackTest, LateDoneAfterReopenNeverReleasesTheNewCopy) {
  Events ev;
  TOrvantaOut out(nullptr);
  Watch(out, ev);
  ASSERT_TRUE(out.Open());
  const auto oldHandle = static_cast<platform::WPARAM>(out.DeviceID());
  const std::string a = Bytes(80, 1), b = Bytes(80, 2);
  out.Play(a.data(), 80);
  platform::audio::virtual_clock::Advance(std::chrono::milliseconds(10));
  std::vector<platform::MSG> pending = TakeMessages();
  ASSERT_EQ(pending.back().message, MM_WOM_DONE);
  const platform::LPARAM oldHeader = pending.back().lParam;

  out.Close();  // releases the copy the late notification names
  ASSERT_TRUE(out.Open());
  const auto newHandle = static_cast<platform::WPARAM>(out.DeviceID());
  ASSERT_NE(newHandle, oldHandle);
  out.Play(b.data(), 80);

  for (const platform::MSG& m : pending) platform::DispatchMessage(m);
  Deliver(out, oldHandle, oldHeader);
  Deliver(out, newHandle, oldHeader);  // early, if the address was reused: the device still holds it
  EXPECT_EQ(out.QueuedCount(), 1);

  Run(10);
  EXPECT_EQ(out.QueuedCount(), 0);
  EXPECT_TRUE(SameBytes(Output(), a + b));
}

TEST_F(PlaybackTest, OpenOnAnOpenComponentClosesTheFirstDevice) {
  Events ev;
  TOrvantaOut out(nullptr);
  Watch(out, ev);
  ASSERT_TRUE(out.Open());
  const std::int32_t first = out.DeviceID();
  out.Play(Bytes(80, 1).data(), 80);

  ASSERT_TRUE(out.Open());
  EXPECT_NE(out.DeviceID(), first);
  EXPECT_EQ(CallCount(AudioCall::OutReset), 1);
  EXPECT_EQ(CallCount(AudioCall::OutClose), 1);
  EXPECT_EQ(BlocksHeld(), 0);
  platform::ProcessMessages();
  EXPECT_EQ(ev.opens, 1);  // the first device was closed before its open was handled
  EXPECT_EQ(ev.closes, 1);

  // When the device will not close, the component stays on it.
  const std::int32_t second = out.DeviceID();
  platform::InjectFault(AudioCall::OutClose);
  EXPECT_FALSE(out.Open());
  EXPECT_TRUE(out.IsOpen());
  EXPECT_EQ(out.DeviceID(), second);
  EXPECT_EQ(CallCount(AudioCall::OutOpen), 2);
}

// OnOpen promises the device now open; the open notification of a device
// closed before it was handled is not announced (nor is a stray one).
TEST_F(PlaybackTest, OnlyTheOpenOfTheDeviceOpenNowFiresOnOpen) {
  Events ev;
  TOrvantaOut out(nullptr);
  Watch(out, ev);
  ASSERT_TRUE(out.Open());
  const std::int32_t first = out.DeviceID();
  out.Close();
  platform::ProcessMessages();
  EXPECT_EQ(ev.opens, 0);
  EXPECT_EQ(ev.closes, 1);

  ASSERT_TRUE(out.Open());
  platform::ProcessMessages();
  EXPECT_EQ(ev.opens, 1);
  TMessage stray{platform::MM_WOM_OPEN, static_cast<platform::WPARAM>(first), 0, 0};
  out.WndProc(stray);
  EXPECT_EQ(ev.opens, 1);
  out.Close();
}

// The write is issued whatever the prepare answered; the service refuses an
// unprepared header, and Play answers as the write did, its copy released.
TEST_F(PlaybackTest, PlayWritesEvenWhenThePrepareWasRefusedAndAnswersAsTheWriteDid) {
  TOrvantaOut out(nullptr);
  ASSERT_TRUE(out.Open());
  platform::InjectFault(AudioCall::OutPrepare);
  EXPECT_FALSE(out.Play(Bytes(80, 1).data(), 80));  // the service refuses an unprepared header
  EXPECT_EQ(CallCount(AudioCall::OutWrite), 1);
  EXPECT_EQ(out.QueuedCount(), 0);
  EXPECT_EQ(BlocksHeld(), 0);
  Run(20);
  EXPECT_EQ(Output(), "");
  out.Close();
  EXPECT_EQ(out.QueuedCount(), 0);
  EXPECT_EQ(BlocksHeld(), 0);
}

TEST_F(PlaybackTest, DestroyingAnOpenComponentReleasesEverythingAndFiresNothing) {
  Events ev;
  {
    TOrvantaOut out(nullptr);
    Watch(out, ev);
    ASSERT_TRUE(out.Open());
    platform::ProcessMessages();
    out.Play(Bytes(80, 1).data(), 80);
    out.Play(Bytes(80, 2).data(), 80);
    Run(2);
  }
  EXPECT_EQ(BlocksHeld(), 0);
  EXPECT_EQ(CallCount(AudioCall::OutReset), 1);
  EXPECT_EQ(CallCount(AudioCall::OutClose), 1);
  platform::ProcessMessages();
  EXPECT_EQ(ev.opens, 1);
  EXPECT_EQ(ev.dones, 0);
  EXPECT_EQ(ev.closes, 0);
}

TEST_F(PlaybackTest, PropertiesTakeEffectAtTheNextOpen) {
  TOrvantaOut out(nullptr);
  EXPECT_EQ(out.channels(), 1);
  EXPECT_EQ(out.samples(), 8000);
  EXPECT_EQ(out.SampleBits(), 8);
  EXPECT_EQ(out.device(), orvanta::wvMapper);
  EXPECT_EQ(out.DeviceID(), 0);

  ASSERT_TRUE(out.Open());
  out.SetSamples(16000);
  out.SetChannels(2);
  out.SetSampleBits(16);
  out.Play(Bytes(80, 1).data(), 80);
  Run(10);
  EXPECT_EQ(out.QueuedCount(), 0) << "still 8000 bytes a second until reopened";

  ASSERT_TRUE(out.Open());  // 64000 bytes a second now
  out.Play(Bytes(640, 2).data(), 640);
  Run(10);
  EXPECT_EQ(out.QueuedCount(), 0);

  out.SetDevice(orvanta::wvDevice1);  // the virtual backend has device 0 only
  EXPECT_FALSE(out.Open());
  EXPECT_FALSE(out.IsOpen());
}

}  // namespace
}  // namespace playback_test
