#include "platform/audio_devices/test_signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/audio_format.h"

using namespace platform;

namespace {

WAVEFORMATEXTENSIBLE Format(std::uint16_t channels, std::uint16_t bits, bool isFloat, std::uint16_t valid = 0) {
  WAVEFORMATEXTENSIBLE x{};
  const auto align = static_cast<std::uint16_t>(channels * bits / 8);
  x.Format = {WAVE_FORMAT_EXTENSIBLE, channels, 48000, 48000u * align, align, bits, 22};
  x.Samples.wValidBitsPerSample = valid ? valid : bits;
  x.SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  return x;
}

// A sample as a fraction of full scale, read the way a player reads it.
double Decode(const WAVEFORMATEXTENSIBLE& f, const std::uint8_t* p) {
  const int bits = f.Format.wBitsPerSample;
  std::uint32_t word = 0;
  for (int b = 0; b < bits / 8; ++b) word |= static_cast<std::uint32_t>(p[b]) << (8 * b);
  if (SameGuid(f.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
    float v;
    std::memcpy(&v, &word, sizeof v);
    return v;
  }
  if (bits == 8) return (static_cast<int>(word) - 128) / 128.0;
  return static_cast<std::int32_t>(word << (32 - bits)) / 2147483648.0;
}

}  // namespace

// The virtual input's built-in signal in every layout: the same swing in
// every format, every channel alike, and only the valid bits set.
TEST(TestSignal, SwingsAlikeInEveryFormat) {
  const WAVEFORMATEXTENSIBLE formats[] = {
      Format(1, 8, false), Format(2, 16, false), Format(6, 24, false),
      Format(8, 32, false), Format(2, 32, false, 24), Format(2, 32, true),
  };
  for (const WAVEFORMATEXTENSIBLE& f : formats) {
    SCOPED_TRACE(FormatName(f.Format));
    audio::TestSignal signal(f);
    const std::size_t frame = f.Format.nBlockAlign, sample = f.Format.wBitsPerSample / 8u;
    std::vector<std::uint8_t> bytes(frame * 48000 / 2);  // half a second: a swell of the envelope
    signal.Fill(bytes.data(), bytes.size());
    double peak = 0;
    for (std::size_t at = 0; at < bytes.size(); at += frame) {
      ASSERT_EQ(std::memcmp(bytes.data() + at, bytes.data() + at + frame - sample, sample), 0) << "channels differ";
      peak = std::max(peak, std::fabs(Decode(f, bytes.data() + at)));
      if (f.Samples.wValidBitsPerSample == 24 && sample == 4) {
        ASSERT_EQ(bytes[at], 0) << "a bit below the valid ones";
      }
    }
    // About 0.58 of full scale (0.63 for 8 bits, as the demo always had it).
    EXPECT_GT(peak, 0.55);
    EXPECT_LT(peak, 0.65);
  }
}
