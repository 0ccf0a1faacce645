#include "orvanta.h"

namespace orvanta {

std::uint32_t DeviceIdFor(TOVDev device) {
  const auto ordinal = static_cast<std::uint8_t>(device);
  if (ordinal >= wvDevice0 && ordinal <= wvDevice9) return ordinal - 1u;
  return platform::WAVE_MAPPER;
}

platform::WAVEFORMATEX BuildPcmFormat(std::int32_t channels, std::int32_t samples, std::int32_t SampleBits) {
  platform::WAVEFORMATEX f{};
  f.wFormatTag = platform::WAVE_FORMAT_PCM;
  f.nChannels = static_cast<std::uint16_t>(channels);
  f.nSamplesPerSec = static_cast<std::uint32_t>(samples);
  f.wBitsPerSample = static_cast<std::uint16_t>(SampleBits);
  // Both factors are at most 65535, so their product can overflow a signed
  // 32-bit integer only past 2^31: compute it wide and keep the low bits.
  const std::int64_t product = std::int64_t{f.nChannels} * std::int64_t{f.wBitsPerSample};
  const auto align32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(product));
  f.nBlockAlign = static_cast<std::uint16_t>(align32 / 8);
  f.nAvgBytesPerSec = static_cast<std::uint32_t>(std::uint64_t{f.nBlockAlign} * f.nSamplesPerSec);
  f.cbSize = 0;
  return f;
}

}  // namespace orvanta
