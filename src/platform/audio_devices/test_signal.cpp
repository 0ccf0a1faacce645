/*
 * Computes a two-sine tone frame by frame and stores it as PCM or float bytes. Fill derives each
 * frame's value from a frame count kept between calls, so successive buffers continue the wave
 * without a jump. Plain 8-bit and 16-bit PCM are scaled in place; other layouts go through
 * EncodeSample.
 */
#include "test_signal.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "../audio_format.h"

namespace platform::audio {

void EncodeSample(const WAVEFORMATEXTENSIBLE& format, double v, std::uint8_t* out) {
  const unsigned bits = format.Format.wBitsPerSample;
  if (SameGuid(format.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
    const auto f = static_cast<float>(v);
    std::uint32_t word;
    std::memcpy(&word, &f, sizeof word);
    for (unsigned b = 0; b < 4; ++b) out[b] = static_cast<std::uint8_t>(word >> (8 * b));
    return;
  }
  // The valid bits are the high ones of the container; the rest stay 0.
  const unsigned valid = format.Samples.wValidBitsPerSample;
  const double top = std::ldexp(1.0, static_cast<int>(valid) - 1) - 1;
  // The multiplication lifts the value into the high bits, sign included: 24 valid bits in a
  // 32-bit container scale by 256. The valid count must not exceed the container's.
  auto word = static_cast<std::int64_t>(std::lround(v * top)) * (std::int64_t{1} << (bits - valid));
  if (bits == 8) word += 0x80;  // 8-bit samples are unsigned
  const auto u = static_cast<std::uint64_t>(word);
  for (unsigned b = 0; b < bits / 8; ++b) out[b] = static_cast<std::uint8_t>(u >> (8 * b));
}

bool TestSignal::IsPlain(unsigned bits) const {
  return format_.Format.wBitsPerSample == bits && format_.Samples.wValidBitsPerSample == bits &&
         SameGuid(format_.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
}

void TestSignal::Fill(std::uint8_t* out, std::size_t n) {
  const std::size_t frameBytes = format_.Format.nBlockAlign;
  const std::size_t sampleBytes = format_.Format.wBitsPerSample / 8u;
  // A trailing partial frame is neither written nor counted.
  for (std::size_t at = 0; at + frameBytes <= n; at += frameBytes, ++frame_) {
    const double t = static_cast<double>(frame_) / format_.Format.nSamplesPerSec;
    // Swings between 0.15 and 0.95; the tone weights sum to 1, so 16-bit samples stay within 26600
    // of zero.
    const double envelope = 0.55 + 0.4 * std::sin(2 * std::numbers::pi * 1.3 * t);
    const double v = envelope * (0.7 * std::sin(2 * std::numbers::pi * 330 * t) +
                                 0.3 * std::sin(2 * std::numbers::pi * 990 * t));
    for (std::size_t c = 0; c < format_.Format.nChannels; ++c) {
      std::uint8_t* sample = out + at + c * sampleBytes;
      // 8 and 16 bits exactly as they always were (the demo's trace shows them).
      if (IsPlain(8)) {
        sample[0] = static_cast<std::uint8_t>(std::lround(128 + 120 * v));
      } else if (IsPlain(16)) {
        const auto s = static_cast<std::int16_t>(std::lround(28000 * v));
        sample[0] = static_cast<std::uint8_t>(s & 0xFF);
        sample[1] = static_cast<std::uint8_t>((s >> 8) & 0xFF);
      } else {
        // Keeps the 16-bit level: with 16 valid bits, EncodeSample's factor of 32767 cancels the
        // divisor, leaving 28000 * v.
        EncodeSample(format_, 28000.0 / 32767 * v, sample);
      }
    }
  }
}

}  // namespace platform::audio
