// The alsa backend's devices: what it lists from libasound's hints, and a
// device that cannot open.
#include "alsa_fixture.h"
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

}  // namespace
