/*
 * Translates a wave format into PipeWire's raw audio description, taking the sample format from
 * the container size and subformat and one position per channel from the speaker mask, and refuses
 * what has no counterpart.
 */
#include "pipewire_format.h"

#include "../audio_format.h"

namespace platform::audio::pipewire {

bool RawInfoFor(const WAVEFORMATEXTENSIBLE& format, spa_audio_info_raw& info) {
  info = spa_audio_info_raw{};
  const bool isFloat = SameGuid(format.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  switch (format.Format.wBitsPerSample) {
    case 8: info.format = SPA_AUDIO_FORMAT_U8; break;
    case 16: info.format = SPA_AUDIO_FORMAT_S16_LE; break;
    case 24: info.format = SPA_AUDIO_FORMAT_S24_LE; break;
    case 32: info.format = isFloat ? SPA_AUDIO_FORMAT_F32_LE : SPA_AUDIO_FORMAT_S32_LE; break;
    default: return false;
  }
  // The switch looks at float only for 32 bits, so a 16-bit float would otherwise pass as S16_LE.
  if (isFloat && format.Format.wBitsPerSample != 32) return false;
  const unsigned channels = format.Format.nChannels;
  if (channels < 1 || channels > SPA_AUDIO_MAX_CHANNELS) return false;
  info.rate = format.Format.nSamplesPerSec;
  info.channels = channels;
  const std::uint32_t mask = format.dwChannelMask;
  if (channels == 1 && (mask == 0 || mask == SPEAKER_FRONT_CENTER)) {
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    return true;
  }
  // The speaker positions in the order of their bits, from SPEAKER_FRONT_LEFT up.
  static constexpr spa_audio_channel kPositions[] = {
      SPA_AUDIO_CHANNEL_FL,  SPA_AUDIO_CHANNEL_FR,  SPA_AUDIO_CHANNEL_FC,  SPA_AUDIO_CHANNEL_LFE,
      SPA_AUDIO_CHANNEL_RL,  SPA_AUDIO_CHANNEL_RR,  SPA_AUDIO_CHANNEL_FLC, SPA_AUDIO_CHANNEL_FRC,
      SPA_AUDIO_CHANNEL_RC,  SPA_AUDIO_CHANNEL_SL,  SPA_AUDIO_CHANNEL_SR,  SPA_AUDIO_CHANNEL_TC,
      SPA_AUDIO_CHANNEL_TFL, SPA_AUDIO_CHANNEL_TFC, SPA_AUDIO_CHANNEL_TFR, SPA_AUDIO_CHANNEL_TRL,
      SPA_AUDIO_CHANNEL_TRC, SPA_AUDIO_CHANNEL_TRR,
  };
  constexpr unsigned kKnown = sizeof kPositions / sizeof kPositions[0];
  // With mask 0 and 6 channels this gives (1 << 6) - 1 = 0x3F, the first six positions. From 32
  // channels on the shift would be undefined, hence the separate case.
  const std::uint32_t bits = mask ? mask : (channels >= 32 ? ~0u : (1u << channels) - 1);
  unsigned c = 0;
  for (unsigned bit = 0; bit < 32 && c < channels; ++bit) {
    if (!(bits & (1u << bit))) continue;
    if (bit >= kKnown) return false;
    info.position[c++] = kPositions[bit];
  }
  // False when the mask has fewer bits than there are channels. Spare bits are ignored: mask 0x7
  // with 2 channels takes front left and front right.
  return c == channels;
}

}  // namespace platform::audio::pipewire
