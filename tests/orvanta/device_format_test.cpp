#include <gtest/gtest.h>

#include <cstring>

#include "orvanta/orvanta.h"
#include "platform/audio_format.h"

using namespace orvanta;

TEST(DeviceIdFor, MapsTheMapperAndNumberedDevicesAndEveryOtherByteToTheMapper) {
  EXPECT_EQ(DeviceIdFor(wvMapper), platform::WAVE_MAPPER);
  for (int n = 0; n <= 9; ++n) EXPECT_EQ(DeviceIdFor(static_cast<TOVDev>(wvDevice0 + n)), static_cast<std::uint32_t>(n));
  for (int b : {11, 12, 200, 255}) EXPECT_EQ(DeviceIdFor(static_cast<TOVDev>(b)), platform::WAVE_MAPPER) << b;
}

// The arithmetic is the same in both records; only 8 and 16 bits in one or
// two channels keep the plain one.
TEST(BuildPcmFormat, DerivesAlignmentAndRateFromTheLow16Bits) {
  constexpr std::uint16_t kPlain = platform::WAVE_FORMAT_PCM, kExt = platform::WAVE_FORMAT_EXTENSIBLE;
  struct Case {
    std::int32_t channels, samples, bits;
    std::uint16_t nChannels, align, wBits;
    std::uint32_t byteRate;
    std::uint16_t tag;
  };
  const Case cases[] = {
      {1, 8000, 8, 1, 1, 8, 8000, kPlain},          // the defaults
      {1, 11025, 8, 1, 1, 8, 11025, kPlain},        // the demo's settings
      {2, 44100, 16, 2, 4, 16, 176400, kPlain},
      {1, 8000, 12, 1, 1, 12, 8000, kExt},          // 12 bits: 12 / 8 truncates to 1
      {2, 8000, 12, 2, 3, 12, 24000, kExt},
      {65537, 8000, 8, 1, 1, 8, 8000, kPlain},      // only the low 16 bits of channels count
      {3, 8000, 16, 3, 6, 16, 48000, kExt},
      {2, 48000, 24, 2, 6, 24, 288000, kExt},
      // 65535 * 65535 wraps to -131071 in 32 bits; / 8 is -16383, whose low 16 bits are 0xC001.
      {65535, 70000, 65535, 65535, 0xC001, 65535, 0xC001u * 70000u, kExt},
  };
  for (const Case& c : cases) {
    const platform::WAVEFORMATEX f = BuildPcmFormat(c.channels, c.samples, c.bits).Format;
    EXPECT_EQ(f.wFormatTag, c.tag) << c.channels << "x" << c.bits;
    EXPECT_EQ(f.nChannels, c.nChannels);
    EXPECT_EQ(f.nSamplesPerSec, static_cast<std::uint32_t>(c.samples));
    EXPECT_EQ(f.wBitsPerSample, c.wBits);
    EXPECT_EQ(f.nBlockAlign, c.align) << c.channels << "x" << c.bits;
    EXPECT_EQ(f.nAvgBytesPerSec, c.byteRate);
    EXPECT_EQ(f.cbSize, c.tag == kPlain ? 0 : 22);
  }
}

TEST(BuildPcmFormat, FillsTheExtensiblePartWithValidBitsSpeakersAndSubFormat) {
  struct Case {
    std::int32_t channels, bits;
    TOVSampleFormat format;
    std::int32_t validBits;
    std::uint16_t valid;
    std::uint32_t mask;
    bool isFloat;
  };
  const Case cases[] = {
      {1, 24, sfInteger, 0, 24, 0x4, false},     // mono: front centre
      {2, 32, sfInteger, 24, 24, 0x3, false},    // 24 valid bits in 32-bit containers
      {2, 32, sfFloat, 0, 32, 0x3, true},
      {1, 16, sfInteger, 12, 12, 0x4, false},    // fewer valid bits need the extensible record too
      {3, 8, sfInteger, 0, 8, 0x7, false},
      {4, 16, sfInteger, 0, 16, 0x33, false},    // quad
      {5, 16, sfInteger, 0, 16, 0x37, false},
      {6, 24, sfInteger, 0, 24, 0x3F, false},    // 5.1
      {7, 24, sfInteger, 0, 24, 0x70F, false},   // 6.1
      {8, 32, sfFloat, 0, 32, 0x63F, true},      // 7.1
      {9, 16, sfInteger, 0, 16, 0, false},       // no standard positions
  };
  for (const Case& c : cases) {
    const platform::WAVEFORMATEXTENSIBLE x = BuildPcmFormat(c.channels, 48000, c.bits, c.format, c.validBits);
    EXPECT_EQ(x.Format.wFormatTag, platform::WAVE_FORMAT_EXTENSIBLE) << c.channels << "x" << c.bits;
    EXPECT_EQ(x.Samples.wValidBitsPerSample, c.valid) << c.channels << "x" << c.bits;
    EXPECT_EQ(x.dwChannelMask, c.mask) << c.channels << "x" << c.bits;
    EXPECT_TRUE(platform::SameGuid(x.SubFormat, c.isFloat ? platform::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
                                                           : platform::KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_EQ(x.Format.nBlockAlign, c.channels * c.bits / 8);
  }
  // Float is never plain, even in one or two channels.
  EXPECT_EQ(BuildPcmFormat(1, 8000, 8, sfFloat).Format.wFormatTag, platform::WAVE_FORMAT_EXTENSIBLE);
}

// The bytes that a file or the system's service sees: 24-bit 5.1 at 48 kHz.
TEST(BuildPcmFormat, LaysTheExtensibleRecordOutByteForByte) {
  const platform::WAVEFORMATEXTENSIBLE x = BuildPcmFormat(6, 48000, 24);
  unsigned char bytes[40];
  static_assert(sizeof x == sizeof bytes);
  std::memcpy(bytes, &x, sizeof bytes);
  const unsigned char expected[40] = {
      0xFE, 0xFF, 6, 0, 0x80, 0xBB, 0, 0, 0x00, 0x2F, 0x0D, 0, 18, 0, 24, 0, 22, 0,  // the plain part
      24, 0, 0x3F, 0, 0, 0,                                                           // valid bits, mask
      1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};              // PCM
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
}
