// The formats the service carries, as a PipeWire stream describes them.
#include "platform/audio_devices/pipewire_format.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace platform;
using platform::audio::pipewire::RawInfoFor;

// Builds a 48 kHz extensible format. The tag is the same for integer and float samples, so the
// subformat alone tells them apart. The block size is in bytes: 6 channels of 24 bits give 6 * 24
// / 8 = 18. Fields not set here stay zero.
WAVEFORMATEXTENSIBLE Format(std::uint16_t channels, std::uint16_t bits, std::uint32_t mask, bool isFloat = false) {
  WAVEFORMATEXTENSIBLE x{};
  x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  x.Format.nChannels = channels;
  x.Format.nSamplesPerSec = 48000;
  x.Format.wBitsPerSample = bits;
  x.Format.nBlockAlign = static_cast<std::uint16_t>(channels * bits / 8);
  x.Samples.wValidBitsPerSample = bits;
  x.dwChannelMask = mask;
  x.SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  return x;
}

// Positions follow the mask's bits from the lowest up: 0x3F is the six of 5.1, 0x600 the side
// pair, and 0x63F both together, eight channels. With a mask of 0 the channel count decides, so
// four channels get the first four positions of that order. A single front centre channel is
// described as mono.
TEST(PipeWireFormat, EverySampleFormatAndLayoutTheServiceCarries) {
  const struct {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    spa_audio_format expected;
    std::vector<spa_audio_channel> positions;
  } cases[] = {
      {"u8 mono", Format(1, 8, 0), SPA_AUDIO_FORMAT_U8, {SPA_AUDIO_CHANNEL_MONO}},
      {"u8 front centre", Format(1, 8, SPEAKER_FRONT_CENTER), SPA_AUDIO_FORMAT_U8, {SPA_AUDIO_CHANNEL_MONO}},
      {"s16 stereo", Format(2, 16, 0x3), SPA_AUDIO_FORMAT_S16_LE, {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}},
      {"s24 packed 5.1", Format(6, 24, 0x3F), SPA_AUDIO_FORMAT_S24_LE,
       {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL,
        SPA_AUDIO_CHANNEL_RR}},
      {"s32 side pair", Format(2, 32, 0x600), SPA_AUDIO_FORMAT_S32_LE, {SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR}},
      {"float 4 without positions", Format(4, 32, 0, true), SPA_AUDIO_FORMAT_F32_LE,
       {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE}},
      {"7.1", Format(8, 16, 0x63F), SPA_AUDIO_FORMAT_S16_LE,
       {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL,
        SPA_AUDIO_CHANNEL_RR, SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR}},
  };
  for (const auto& c : cases) {
    spa_audio_info_raw info;
    // Stops the test on a refusal, because info starts uninitialised and the checks below would
    // read it.
    ASSERT_TRUE(RawInfoFor(c.format, info)) << c.name;
    EXPECT_EQ(info.format, c.expected) << c.name;
    EXPECT_EQ(info.rate, 48000u) << c.name;
    // The expected count bounds the loop over the positions, so a mismatch ends the test before
    // they are compared.
    ASSERT_EQ(info.channels, c.positions.size()) << c.name;
    for (std::size_t i = 0; i < c.positions.size(); ++i) EXPECT_EQ(info.position[i], c.positions[i]) << c.name << " " << i;
  }
}

// Each format breaks one rule: three channels with two mask bits, a mask bit beyond the defined
// speaker positions, and float samples of 16 bits where the accepted float case has 32.
TEST(PipeWireFormat, RefusesWhatItCannotDescribe) {
  WAVEFORMATEXTENSIBLE tooFewPositions = Format(3, 16, 0x3);
  WAVEFORMATEXTENSIBLE unknownPosition = Format(1, 16, 1u << 20);
  WAVEFORMATEXTENSIBLE shortFloat = Format(1, 16, 0, true);
  spa_audio_info_raw info;
  EXPECT_FALSE(RawInfoFor(tooFewPositions, info));
  EXPECT_FALSE(RawInfoFor(unknownPosition, info));
  EXPECT_FALSE(RawInfoFor(shortFloat, info));
}

}  // namespace
