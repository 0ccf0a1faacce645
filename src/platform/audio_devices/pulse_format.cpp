/*
 * Translates between wave formats and libpulse's sample specs and channel maps, and puts a spec
 * into words for device listings. The two conversions are independent, and a stream needs both to
 * succeed. On false the output may be half filled and must not be used.
 */
#include "pulse_format.h"

#include "../audio_format.h"

namespace platform::audio::pulse {

bool SampleSpecFor(const WAVEFORMATEXTENSIBLE& format, pa_sample_spec& spec) {
  const bool isFloat = SameGuid(format.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  switch (format.Format.wBitsPerSample) {
    case 8: spec.format = PA_SAMPLE_U8; break;
    case 16: spec.format = PA_SAMPLE_S16LE; break;
    case 24: spec.format = PA_SAMPLE_S24LE; break;
    case 32: spec.format = isFloat ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S32LE; break;
    default: return false;
  }
  // Float exists here only at 32 bits; without this check, 16-bit float would pass as 16-bit
  // integer samples.
  if (isFloat && format.Format.wBitsPerSample != 32) return false;
  spec.channels = static_cast<std::uint8_t>(format.Format.nChannels);
  spec.rate = format.Format.nSamplesPerSec;
  return pa_sample_spec_valid(&spec) != 0;
}

bool ChannelMapFor(const WAVEFORMATEXTENSIBLE& format, pa_channel_map& map) {
  const unsigned channels = format.Format.nChannels;
  const std::uint32_t mask = format.dwChannelMask;
  if (channels == 1 && (mask == 0 || mask == SPEAKER_FRONT_CENTER)) return pa_channel_map_init_mono(&map) != nullptr;
  // Without a mask, the channels get the default WAVEEX order, and extra ones become auxiliary
  // channels.
  if (mask == 0) return pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_WAVEEX) != nullptr;
  // The speaker positions in the order of their bits, from SPEAKER_FRONT_LEFT up.
  static constexpr pa_channel_position_t kPositions[] = {
      PA_CHANNEL_POSITION_FRONT_LEFT,    PA_CHANNEL_POSITION_FRONT_RIGHT,
      PA_CHANNEL_POSITION_FRONT_CENTER,  PA_CHANNEL_POSITION_LFE,
      PA_CHANNEL_POSITION_REAR_LEFT,     PA_CHANNEL_POSITION_REAR_RIGHT,
      PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
      PA_CHANNEL_POSITION_REAR_CENTER,   PA_CHANNEL_POSITION_SIDE_LEFT,
      PA_CHANNEL_POSITION_SIDE_RIGHT,    PA_CHANNEL_POSITION_TOP_CENTER,
      PA_CHANNEL_POSITION_TOP_FRONT_LEFT, PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
      PA_CHANNEL_POSITION_TOP_FRONT_RIGHT, PA_CHANNEL_POSITION_TOP_REAR_LEFT,
      PA_CHANNEL_POSITION_TOP_REAR_CENTER, PA_CHANNEL_POSITION_TOP_REAR_RIGHT,
  };
  pa_channel_map_init(&map);
  unsigned c = 0;
  // Channels take the set bits from the lowest up: mask 0x3 with two channels gives front left,
  // then front right. Bits left over once every channel has a place are ignored.
  for (unsigned bit = 0; bit < 32 && c < channels; ++bit) {
    if (!(mask & (1u << bit))) continue;
    // Bits past the table's 18 entries name no position known here.
    if (bit >= sizeof kPositions / sizeof kPositions[0]) return false;
    map.map[c++] = kPositions[bit];
  }
  map.channels = static_cast<std::uint8_t>(c);
  // Too few bits fail: mask 0x3 with six channels stops at c = 2.
  return c == channels && pa_channel_map_valid(&map) != 0;
}

// Gives, for example, "16-bit PCM, 2 channels, 48000 Hz".
std::string SpecName(const pa_sample_spec& spec) {
  std::string samples;
  switch (spec.format) {
    case PA_SAMPLE_U8: samples = "8-bit PCM"; break;
    case PA_SAMPLE_S16LE: samples = "16-bit PCM"; break;
    case PA_SAMPLE_S24LE: samples = "24-bit PCM"; break;
    case PA_SAMPLE_S24_32LE: samples = "24-bit PCM in 32-bit containers"; break;
    case PA_SAMPLE_S32LE: samples = "32-bit PCM"; break;
    case PA_SAMPLE_FLOAT32LE: samples = "32-bit float"; break;
    // The library returns null for a format it does not know, which a string cannot be built from.
    default: samples = pa_sample_format_to_string(spec.format) ? pa_sample_format_to_string(spec.format) : "?";
  }
  return samples + ", " + std::to_string(spec.channels) + (spec.channels == 1 ? " channel, " : " channels, ") +
         std::to_string(spec.rate) + " Hz";
}

}  // namespace platform::audio::pulse
