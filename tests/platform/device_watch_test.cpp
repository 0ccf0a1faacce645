// Watching the virtual device's list: the windows that watch hear each
// change (a burst as one message), the list shows what tests add, remove
// and make the default, and a watch outlives a change of backend.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_watch.h"
#include "support/virtual_audio_fixture.h"

namespace {

using platform::audio::Direction;
namespace vc = platform::audio::virtual_clock;

constexpr platform::UINT kChanged = platform::WM_USER + 7;

class DeviceWatchTest : public VirtualAudioTest {
 protected:
  // A window that counts the change messages it gets.
  platform::HWND Counting() {
    auto self = std::make_shared<platform::HWND>(0);
    *self = cleanup.Window([this, self](platform::TMessage& m) {
      if (m.Msg == kChanged) ++heard[*self];
    });
    return *self;
  }

  static std::vector<std::string> Names(const std::vector<platform::AudioDeviceInfo>& list) {
    std::vector<std::string> names;
    for (const auto& d : list) names.push_back(d.isDefault ? "*" + d.name : d.name);
    return names;
  }

  std::map<platform::HWND, int> heard;
};

TEST_F(DeviceWatchTest, TheListShowsWhatATestAddsRemovesAndMakesTheDefault) {
  auto list = platform::ListAudioDevices();
  EXPECT_EQ(Names(list.inputs), (std::vector<std::string>{"*virtual-input"}));
  EXPECT_EQ(Names(list.outputs), (std::vector<std::string>{"*virtual-output"}));

  EXPECT_TRUE(vc::AddDevice(Direction::Output, "hdmi", "HDMI"));
  EXPECT_FALSE(vc::AddDevice(Direction::Output, "hdmi", "again")) << "two devices of one name";
  EXPECT_TRUE(vc::AddDevice(Direction::Input, "usb", "USB microphone"));
  EXPECT_TRUE(vc::SetDefaultDevice(Direction::Output, "hdmi"));
  list = platform::ListAudioDevices();
  EXPECT_EQ(Names(list.inputs), (std::vector<std::string>{"*virtual-input", "usb"}));
  EXPECT_EQ(Names(list.outputs), (std::vector<std::string>{"virtual-output", "*hdmi"}));
  EXPECT_EQ(list.inputs[1].description, "USB microphone");

  // The default removed: the first left takes its place.
  EXPECT_TRUE(vc::RemoveDevice(Direction::Output, "hdmi"));
  EXPECT_FALSE(vc::RemoveDevice(Direction::Output, "hdmi"));
  EXPECT_FALSE(vc::SetDefaultDevice(Direction::Input, "nothing"));
  list = platform::ListAudioDevices();
  EXPECT_EQ(Names(list.outputs), (std::vector<std::string>{"*virtual-output"}));

  // A new backend starts again from the built-in two.
  platform::audio::ResetBackendChoice();
  EXPECT_EQ(Names(platform::ListAudioDevices().inputs), (std::vector<std::string>{"*virtual-input"}));
}

TEST_F(DeviceWatchTest, EveryWatchingWindowHearsABurstOnceUntilItStops) {
  const platform::HWND a = Counting(), b = Counting(), idle = Counting();
  ASSERT_TRUE(platform::StartDeviceWatch(a, kChanged));
  ASSERT_TRUE(platform::StartDeviceWatch(b, kChanged));
  EXPECT_FALSE(platform::StartDeviceWatch(0, kChanged));

  vc::AddDevice(Direction::Output, "hdmi", "HDMI");
  vc::SetDefaultDevice(Direction::Output, "hdmi");
  vc::RemoveDevice(Direction::Input, "virtual-input");
  EXPECT_FALSE(vc::RemoveDevice(Direction::Input, "virtual-input"));  // no change, nothing told
  platform::ProcessMessages();
  EXPECT_EQ(heard[a], 1);
  EXPECT_EQ(heard[b], 1);
  EXPECT_EQ(heard[idle], 0);

  platform::StopDeviceWatch(a);
  vc::RemoveDevice(Direction::Output, "hdmi");
  platform::ProcessMessages();
  EXPECT_EQ(heard[a], 1);
  EXPECT_EQ(heard[b], 2);

  // A destroyed window stops too; the last one leaves nothing behind.
  platform::DeallocateHWnd(b);
  platform::ProcessMessages();
  vc::AddDevice(Direction::Output, "spdif", "");
  platform::ProcessMessages();
  EXPECT_EQ(heard[b], 2);
  EXPECT_EQ(platform::QueuedMessageCount(), 0u);
}

TEST_F(DeviceWatchTest, AWatchMovesToTheBackendChosenNext) {
  const platform::HWND w = Counting();
  ASSERT_TRUE(platform::StartDeviceWatch(w, kChanged));
  platform::audio::ResetBackendChoice();
  platform::ProcessMessages();
  EXPECT_EQ(heard[w], 1) << "the watch was not told that the backend went";
  platform::ListAudioDevices();  // chooses the next one
  platform::ProcessMessages();
  const int before = heard[w];
  vc::AddDevice(Direction::Input, "usb", "USB");
  platform::ProcessMessages();
  EXPECT_EQ(heard[w], before + 1) << "the new backend's changes are not watched";
  platform::StopDeviceWatch(w);
}

}  // namespace
