// The alsa backend's devices: what it lists from libasound's hints, and a
// device that cannot open.
#include "alsa_fixture.h"
#include "platform/audio_devices/alsa_names.h"
#include "platform/audio_service.h"

namespace {

// Listed: the default (first, marked so) and hardware devices; a plugin
// that shows a hint of its own is not.
TEST_F(AlsaTest, ListsTheDefaultAndLeavesPluginsOut) {
  UseConfiguration(R"(
pcm.!default {
  type asym
  playback.pcm { type null }
  capture.pcm { type null }
  hint { show on description "Test device" }
}
pcm.loose { type null hint { show on description "A plugin" } }
)");
  const platform::AudioDeviceList list = platform::ListAudioDevices();
  EXPECT_EQ(list.backend, "alsa");
  for (const auto* devices : {&list.inputs, &list.outputs}) {
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(devices->front().name, "default");
    EXPECT_EQ(devices->front().description, "Test device");
    EXPECT_TRUE(devices->front().isDefault);
  }
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

// A default PCM that cannot open: the open is refused with one line that
// names the device and what libasound said.
TEST_F(AlsaTest, ADeviceThatCannotOpenIsRefusedWithOneLine) {
  UseConfiguration("pcm.!default { type hw card 97 device 0 }\n");
  const platform::WAVEFORMATEX format{platform::WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
  platform::HWAVEOUT out = 0;
  const platform::MMRESULT result = platform::waveOutOpen(&out, platform::WAVE_MAPPER, &format, 0, 0, 0);
  if (result == platform::MMSYSERR_NOERROR) cleanup.TrackOut(out);
  EXPECT_NE(result, platform::MMSYSERR_NOERROR);
  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_NE(errors[0].find("ALSA output 'default'"), std::string::npos) << errors[0];
}

// The hints of a laptop with one card whose configuration shares its
// analog device (dmix, dsnoop) but not its HDMI output: one entry per
// hardware device, through the sharing name where there is one, in card
// and device order, the default first whatever its place in the hints.
TEST(AlsaDeviceChoice, ListsEachHardwareDeviceOnceThroughItsSharingNameWhereThereIsOne) {
  using platform::audio::Direction;
  using platform::audio::alsa::Hint;
  const std::vector<Hint> hints = {
      {"null", "", "Discard all samples (playback) or generate zero samples (capture)"},
      {"pulse", "", "PulseAudio Sound Server"},
      {"hw:CARD=PCH,DEV=0", "", "HDA Intel PCH, ALC3246 Analog\nDirect hardware device without any conversions"},
      {"plughw:CARD=PCH,DEV=0", "", "HDA Intel PCH, ALC3246 Analog\nHardware device with all software conversions"},
      {"default", "", "Default Audio Device"},
      {"sysdefault:CARD=PCH", "", "HDA Intel PCH, ALC3246 Analog\nDefault Audio Device"},
      {"front:CARD=PCH,DEV=0", "Output", "HDA Intel PCH, ALC3246 Analog\nFront output / input"},
      {"dmix:CARD=PCH,DEV=0", "Output", "HDA Intel PCH, ALC3246 Analog\nDirect sample mixing device"},
      {"dsnoop:CARD=PCH,DEV=0", "Input", "HDA Intel PCH, ALC3246 Analog\nDirect sample snooping device"},
      {"hdmi:CARD=PCH,DEV=0", "Output", "HDA Intel PCH, HDMI 0\nHDMI Audio Output"},
      {"plughw:CARD=PCH,DEV=3", "Output", "HDA Intel PCH, HDMI 0\nHardware device with all software conversions"},
      {"plughw:CARD=USB,DEV=0", "", "USB Audio, USB Audio\nHardware device with all software conversions"},
      {"dsnoop:CARD=USB,DEV=0", "Input", "USB Audio, USB Audio\nDirect sample snooping device"},
  };
  struct Case {
    Direction direction;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {Direction::Output, {"default", "dmix:CARD=PCH,DEV=0", "plughw:CARD=PCH,DEV=3", "plughw:CARD=USB,DEV=0"}},
      {Direction::Input, {"default", "dsnoop:CARD=PCH,DEV=0", "dsnoop:CARD=USB,DEV=0"}},
  };
  for (const Case& c : cases) {
    const auto listed = platform::audio::alsa::ChooseListed(hints, c.direction);
    std::vector<std::string> names;
    for (const auto& pcm : listed) names.push_back(pcm.name);
    EXPECT_EQ(names, c.names);
    ASSERT_FALSE(listed.empty());
    EXPECT_TRUE(listed[0].isDefault);
    EXPECT_EQ(listed[1].description.find("HDA Intel PCH, ALC3246 Analog, Direct sample"), 0u) << listed[1].description;
  }
}

}  // namespace
