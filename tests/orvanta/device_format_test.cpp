#include <gtest/gtest.h>

#include "orvanta/orvanta.h"

using namespace orvanta;

TEST(DeviceIdFor, MapsTheMapperAndNumberedDevicesAndEveryOtherByteToTheMapper) {
  EXPECT_EQ(DeviceIdFor(wvMapper), platform::WAVE_MAPPER);
  for (int n = 0; n <= 9; ++n) EXPECT_EQ(DeviceIdFor(static_cast<TOVDev>(wvDevice0 + n)), static_cast<std::uint32_t>(n));
  for (int b : {11, 12, 200, 255}) EXPECT_EQ(DeviceIdFor(static_cast<TOVDev>(b)), platform::WAVE_MAPPER) << b;
}

TEST(BuildPcmFormat, DerivesAlignmentAndRateFromTheLow16Bits) {
  struct Case {
    std::int32_t channels, samples, bits;
    std::uint16_t nChannels, align, wBits;
    std::uint32_t byteRate;
  };
  const Case cases[] = {
      {1, 8000, 8, 1, 1, 8, 8000},          // the defaults
      {1, 11025, 8, 1, 1, 8, 11025},        // the demo's settings
      {2, 44100, 16, 2, 4, 16, 176400},
      {1, 8000, 12, 1, 1, 12, 8000},        // 12 bits: 12 / 8 truncates to 1
      {2, 8000, 12, 2, 3, 12, 24000},
      {65537, 8000, 8, 1, 1, 8, 8000},      // only the low 16 bits of channels count
      // 65535 * 65535 wraps to -131071 in 32 bits; / 8 is -16383, whose low 16 bits are 0xC001.
      {65535, 70000, 65535, 65535, 0xC001, 65535, 0xC001u * 70000u},
  };
  for (const Case& c : cases) {
    const platform::WAVEFORMATEX f = BuildPcmFormat(c.channels, c.samples, c.bits);
    EXPECT_EQ(f.wFormatTag, 1);
    EXPECT_EQ(f.nChannels, c.nChannels);
    EXPECT_EQ(f.nSamplesPerSec, static_cast<std::uint32_t>(c.samples));
    EXPECT_EQ(f.wBitsPerSample, c.wBits);
    EXPECT_EQ(f.nBlockAlign, c.align) << c.channels << "x" << c.bits;
    EXPECT_EQ(f.nAvgBytesPerSec, c.byteRate);
    EXPECT_EQ(f.cbSize, 0);
  }
}
