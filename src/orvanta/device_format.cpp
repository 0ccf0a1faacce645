/*
 * Turns component properties into what the audio service takes: a device choice into a device
 * number, and channel, rate and sample settings into a format record. Both functions compute from
 * their arguments alone, and narrow or map out-of-range values instead of reporting them.
 */
#include "orvanta.h"
#include "platform/audio_format.h"

namespace orvanta {

std::uint32_t DeviceIdFor(TOVDev device) {
  const auto ordinal = static_cast<std::uint8_t>(device);
  // wvMapper is 0, so the numbered devices start at 1: wvDevice0 gives 0, and wvDevice9, ordinal
  // 10, gives 9.
  if (ordinal >= wvDevice0 && ordinal <= wvDevice9) return ordinal - 1u;
  return platform::WAVE_MAPPER;
}

platform::WAVEFORMATEXTENSIBLE BuildPcmFormat(std::int32_t channels, std::int32_t samples, std::int32_t SampleBits,
                                              TOVSampleFormat SampleFormat, std::int32_t ValidBits) {
  platform::WAVEFORMATEXTENSIBLE x{};
  platform::WAVEFORMATEX& f = x.Format;
  f.wFormatTag = platform::WAVE_FORMAT_PCM;
  f.nChannels = static_cast<std::uint16_t>(channels);
  f.nSamplesPerSec = static_cast<std::uint32_t>(samples);
  f.wBitsPerSample = static_cast<std::uint16_t>(SampleBits);
  // Both factors are at most 65535, so their product can overflow a signed
  // 32-bit integer only past 2^31: compute it wide and keep the low bits.
  const std::int64_t product = std::int64_t{f.nChannels} * std::int64_t{f.wBitsPerSample};
  const auto align32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(product));
  // Two channels of 16 bits give 32 / 8 = 4. With both at 65535 the low 32 bits read as -131071,
  // which divides to -16383 and is stored as 49153.
  f.nBlockAlign = static_cast<std::uint16_t>(align32 / 8);
  f.nAvgBytesPerSec = static_cast<std::uint32_t>(std::uint64_t{f.nBlockAlign} * f.nSamplesPerSec);
  f.cbSize = 0;

  const auto valid = ValidBits == 0 ? f.wBitsPerSample : static_cast<std::uint16_t>(ValidBits);
  // Spelling out every bit, such as ValidBits 16 with SampleBits 16, counts the same as 0.
  const bool plain = SampleFormat == sfInteger && valid == f.wBitsPerSample &&
                     (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) && (f.nChannels == 1 || f.nChannels == 2);
  if (plain) return x;
  f.wFormatTag = platform::WAVE_FORMAT_EXTENSIBLE;
  f.cbSize = sizeof(platform::WAVEFORMATEXTENSIBLE) - sizeof(platform::WAVEFORMATEX);
  x.Samples.wValidBitsPerSample = valid;
  x.dwChannelMask = platform::DefaultChannelMask(f.nChannels);
  x.SubFormat = SampleFormat == sfFloat ? platform::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : platform::KSDATAFORMAT_SUBTYPE_PCM;
  return x;
}

}  // namespace orvanta
