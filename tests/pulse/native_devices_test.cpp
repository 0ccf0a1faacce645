// The pipewire backend lists what PipeWire's PulseAudio side lists, under
// the same names, in the same order, with the same defaults and formats: device numbers
// and stable names mean the same device whichever way a program reaches the
// server. Only in the native pass (ORVANTA_AUDIO=pipewire on PipeWire).
#include <cstdlib>
#include <string>

#include "platform/audio_service.h"
#include "pulse_fixture.h"

namespace {

class NativeDevices : public PulseTest {
 protected:
  void SetUp() override {
    PulseTest::SetUp();
    if (IsSkipped()) return;
    if (std::string(pulse_test::BackendUnderTest()) != "pipewire")
      GTEST_SKIP() << "for the native pass (ORVANTA_AUDIO=pipewire)";
  }

  static platform::AudioDeviceList ListThrough(const char* backend) {
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    pulse_test::ServerSwitch use(pulse_test::SharedServer(), backend, dir ? dir : "");
    return platform::ListAudioDevices();
  }
};

TEST_F(NativeDevices, SameNamesOrderDescriptionsDefaultsAndFormatsAsThePulseLayer) {
  const auto native = ListThrough("pipewire");
  const auto layer = ListThrough("pulse");
  ASSERT_EQ(native.backend, "pipewire");
  ASSERT_EQ(layer.backend, "pulse");
  const struct {
    const char* what;
    const std::vector<platform::AudioDeviceInfo>& ours;
    const std::vector<platform::AudioDeviceInfo>& theirs;
  } sides[] = {{"inputs", native.inputs, layer.inputs}, {"outputs", native.outputs, layer.outputs}};
  for (const auto& side : sides) {
    ASSERT_EQ(side.ours.size(), side.theirs.size()) << side.what;
    ASSERT_FALSE(side.ours.empty()) << side.what;
    for (std::size_t i = 0; i < side.ours.size(); ++i) {
      EXPECT_EQ(side.ours[i].name, side.theirs[i].name) << side.what << " " << i;
      EXPECT_EQ(side.ours[i].description, side.theirs[i].description) << side.what << " " << i;
      EXPECT_EQ(side.ours[i].isDefault, side.theirs[i].isDefault) << side.what << " " << side.ours[i].name;
      EXPECT_EQ(side.ours[i].preferredFormat, side.theirs[i].preferredFormat) << side.what << " " << side.ours[i].name;
    }
  }
}

// Nothing asked for: PipeWire's daemon serves natively (`orvanta devices`
// names it), and asking for pulse still goes through the PulseAudio side.
TEST_F(NativeDevices, PipeWireServesNativelyUnlessPulseIsAskedFor) {
  EXPECT_EQ(ListThrough(nullptr).backend, "pipewire");
  EXPECT_EQ(ListThrough("pulse").backend, "pulse");
}

}  // namespace
