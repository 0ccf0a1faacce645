// Comparing two device lists: what was added, removed, which default moved,
// and the line each change reads as.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/device_watch.h"

namespace {

using platform::AudioDeviceInfo;
using platform::AudioDeviceList;
using platform::DeviceChangeKind;
using platform::DeviceDirection;
using platform::DiffDeviceLists;

// "name" or "*name" for the default; the description is the name in capitals.
AudioDeviceList Lists(const std::string& backend, const std::vector<std::string>& inputs,
                      const std::vector<std::string>& outputs) {
  // Builds one direction's list, so inputs and outputs follow the same notation.
  auto side = [](const std::vector<std::string>& names) {
    std::vector<AudioDeviceInfo> list;
    // Taken by value because the star is cut off the name below.
    for (std::string n : names) {
      const bool isDefault = n[0] == '*';
      if (isDefault) n.erase(0, 1);
      // Copied after the star is gone: "*mic" gives the name mic, the description MIC and the
      // default mark.
      std::string description = n;
      // toupper is only defined for values of unsigned char and EOF, so a negative char must be
      // converted first.
      for (char& c : description) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      list.push_back({n, description, isDefault});
    }
    return list;
  };
  return AudioDeviceList{backend, side(inputs), side(outputs)};
}

struct Case {
  const char* what;
  AudioDeviceList before, after;
  std::vector<std::string> texts;  // the changes, in order
};

TEST(DeviceChanges, TellEachChangeOnceInOrder) {
  // The expected order is fixed: the backend first, then all input changes before any output
  // change, and within a direction removals, additions and the default. Devices are matched by
  // name, so their place in the list does not count. A default that is removed gives two lines,
  // one for the device and one for what is the default now.
  const std::vector<Case> cases = {
      {"nothing changed", Lists("pulse", {"*mic", "line"}, {"*spk"}), Lists("pulse", {"*mic", "line"}, {"*spk"}), {}},
      {"order alone is no change", Lists("pulse", {"*mic", "line"}, {}), Lists("pulse", {"line", "*mic"}, {}), {}},
      {"an output added", Lists("pulse", {"*mic"}, {"*spk"}), Lists("pulse", {"*mic"}, {"*spk", "hdmi"}),
       {"output added: hdmi (HDMI)"}},
      {"an input removed", Lists("pulse", {"*mic", "line"}, {}), Lists("pulse", {"*mic"}, {}),
       {"input removed: line (LINE)"}},
      {"the default moved", Lists("pulse", {}, {"*spk", "hdmi"}), Lists("pulse", {}, {"spk", "*hdmi"}),
       {"default output is now hdmi (HDMI)"}},
      {"the default removed, another took its place", Lists("pulse", {"*mic", "line"}, {}),
       Lists("pulse", {"*line"}, {}), {"input removed: mic (MIC)", "default input is now line (LINE)"}},
      {"the server went away", Lists("pulse", {"*mic"}, {"*spk"}), Lists("pulse", {}, {}),
       {"input removed: mic (MIC)", "no default input now", "output removed: spk (SPK)", "no default output now"}},
      {"the server came back", Lists("pulse", {}, {}), Lists("pulse", {"*mic"}, {"*spk"}),
       {"input added: mic (MIC)", "default input is now mic (MIC)", "output added: spk (SPK)",
        "default output is now spk (SPK)"}},
      {"removed before added, inputs before outputs", Lists("pulse", {"a"}, {"b"}), Lists("pulse", {"c"}, {"d"}),
       {"input removed: a (A)", "input added: c (C)", "output removed: b (B)", "output added: d (D)"}},
      {"another backend", Lists("pulse", {"*mic"}, {}), Lists("virtual", {"*mic"}, {}),
       {"sound backend is now virtual"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    for (const auto& change : DiffDeviceLists(c.before, c.after)) texts.push_back(change.text);
    // Comparing whole vectors checks the order and the number of changes as well as their wording.
    EXPECT_EQ(texts, c.texts) << c.what;
  }
}

TEST(DeviceChanges, CarryKindDirectionNameAndDescription) {
  // Three differences at once: another backend, a new usb input, and spk losing its default mark.
  // mic is the same in both lists and gives no change, although the backend differs.
  const auto changes = DiffDeviceLists(Lists("pulse", {"*mic"}, {"*spk"}), Lists("virtual", {"*mic", "usb"}, {"spk"}));
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].kind, DeviceChangeKind::BackendChanged);
  EXPECT_EQ(changes[0].direction, DeviceDirection::None);
  EXPECT_EQ(changes[0].name, "virtual");
  EXPECT_EQ(changes[1].kind, DeviceChangeKind::Added);
  EXPECT_EQ(changes[1].direction, DeviceDirection::Input);
  EXPECT_EQ(changes[1].name, "usb");
  EXPECT_EQ(changes[1].description, "USB");
  EXPECT_EQ(changes[2].kind, DeviceChangeKind::DefaultMoved);
  EXPECT_EQ(changes[2].direction, DeviceDirection::Output);
  // spk is still present but no output is marked as default any more, so the change has no device
  // to name.
  EXPECT_EQ(changes[2].name, "");
}

TEST(DeviceChanges, ADescriptionLikeTheNameIsNotRepeated) {
  // Neither list sets a backend and neither new output is a default, so the two additions are the
  // only changes.
  AudioDeviceList after;
  after.outputs.push_back({"hdmi", "hdmi", false});
  after.outputs.push_back({"spdif", "", false});
  const auto changes = DiffDeviceLists({}, after);
  ASSERT_EQ(changes.size(), 2u);
  // In the other tests the description follows in brackets, as in hdmi (HDMI); here it equals the
  // name and is left out.
  EXPECT_EQ(changes[0].text, "output added: hdmi");
  EXPECT_EQ(changes[1].text, "output added: spdif");
}

}  // namespace
