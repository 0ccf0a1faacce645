// TOrvantaDevices on the virtual device's manual clock: one OnChange per
// change, from the loop, for every component that is Active, and none once
// it is not.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvanta/orvanta.h"
#include "support/virtual_audio_fixture.h"

using namespace orvanta;
using platform::audio::Direction;
namespace vc = platform::audio::virtual_clock;

namespace {

class DevicesTest : public VirtualAudioTest {
 protected:
  // The handler keeps a reference to `heard`, so a test declares that vector before the component
  // it gets back, and the vector outlives it. The raw pointer `c` lets the handler check the
  // sender without owning the component.
  std::unique_ptr<TOrvantaDevices> Watching(std::vector<std::string>& heard) {
    auto d = std::make_unique<TOrvantaDevices>(nullptr);
    d->SetOnChange([&heard, c = d.get()](TObject* sender, const TOVDeviceChange& change) {
      EXPECT_EQ(sender, c);
      heard.push_back(change.text);
    });
    d->SetActive(true);
    return d;
  }
};

TEST_F(DevicesTest, EachChangeFiresOnceFromTheLoop) {
  std::vector<std::string> heard;
  auto devices = Watching(heard);
  ASSERT_EQ(devices->Devices().outputs.size(), 1u);

  vc::AddDevice(Direction::Output, "hdmi", "HDMI");
  vc::AddDevice(Direction::Input, "usb", "USB microphone");
  EXPECT_TRUE(heard.empty()) << "fired before the loop ran";
  platform::ProcessMessages();
  // Both changes wait for the same pass of the loop, and the input is told first although the
  // output was added first: the order told is not the order of the calls.
  EXPECT_EQ(heard, (std::vector<std::string>{"input added: usb (USB microphone)", "output added: hdmi (HDMI)"}));
  EXPECT_EQ(devices->Devices().outputs.size(), 2u);

  heard.clear();
  vc::SetDefaultDevice(Direction::Output, "hdmi");
  // The loop runs after each change, so here the order told does follow the calls.
  platform::ProcessMessages();
  vc::RemoveDevice(Direction::Input, "usb");
  platform::ProcessMessages();
  EXPECT_EQ(heard, (std::vector<std::string>{"default output is now hdmi (HDMI)", "input removed: usb (USB microphone)"}));
}

TEST_F(DevicesTest, TheChangeSaysWhatAndWhere) {
  std::vector<TOVDeviceChange> changes;
  TOrvantaDevices devices(nullptr);
  devices.SetOnChange([&](TObject*, const TOVDeviceChange& c) { changes.push_back(c); });
  devices.SetActive(true);
  vc::AddDevice(Direction::Input, "usb", "USB microphone");
  vc::RemoveDevice(Direction::Input, "virtual-input");
  platform::ProcessMessages();
  // Two calls make three changes: with "virtual-input" removed, the default input moves to "usb".
  // The removal is told before the addition that preceded it, and the moved default comes last.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].kind, dcRemoved);
  EXPECT_EQ(changes[0].name, "virtual-input");
  EXPECT_EQ(changes[1].kind, dcAdded);
  EXPECT_EQ(changes[1].direction, drInput);
  EXPECT_EQ(changes[1].description, "USB microphone");
  EXPECT_EQ(changes[2].kind, dcDefaultMoved);
  EXPECT_EQ(changes[2].name, "usb");
}

TEST_F(DevicesTest, EveryActiveComponentHearsAndAnInactiveOneDoesNot) {
  std::vector<std::string> first, second, third;
  auto a = Watching(first);
  auto b = Watching(second);
  auto c = Watching(third);
  // It was active until here, so its silence comes from the switch and not from never having
  // watched.
  c->SetActive(false);
  vc::AddDevice(Direction::Output, "hdmi", "HDMI");
  platform::ProcessMessages();
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_TRUE(third.empty());

  // Destroyed, one stops; the other goes on.
  a.reset();
  vc::RemoveDevice(Direction::Output, "hdmi");
  platform::ProcessMessages();
  EXPECT_EQ(first.size(), 1u);
  // One for the addition of "hdmi" and one for its removal.
  EXPECT_EQ(second.size(), 2u);

  // Active again: the changes meanwhile are in the new list, not told.
  vc::AddDevice(Direction::Input, "usb", "");
  // "usb" arrived while `c` was inactive. Activation takes the present list as its starting point,
  // so the pass below has nothing to tell, yet the list holds two inputs: the one there from the
  // start and "usb".
  c->SetActive(true);
  platform::ProcessMessages();
  EXPECT_TRUE(third.empty());
  EXPECT_EQ(c->Devices().inputs.size(), 2u);
}

TEST_F(DevicesTest, AHandlerThatStopsWatchingHearsNoMore) {
  TOrvantaDevices devices(nullptr);
  int fired = 0;
  devices.SetOnChange([&](TObject*, const TOVDeviceChange&) {
    ++fired;
    // Two changes are pending when the first call comes; switching off inside the handler drops
    // the second, so `fired` stays at 1.
    devices.SetActive(false);
  });
  devices.SetActive(true);
  vc::AddDevice(Direction::Input, "usb", "");
  vc::AddDevice(Direction::Output, "hdmi", "");
  platform::ProcessMessages();
  EXPECT_EQ(fired, 1);
  // A change made after the switch-off must not reach the handler either, even with the loop run
  // again.
  vc::RemoveDevice(Direction::Output, "hdmi");
  platform::ProcessMessages();
  EXPECT_EQ(fired, 1);
}

}  // namespace
