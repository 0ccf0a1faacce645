// The virtual input's built-in signal: a tone whose loudness swells and
// fades, so that a trace shows a moving waveform rather than a flat line,
// written in any format the service carries. Pure code; the device thread
// calls it and it never allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../audio_service.h"

namespace platform::audio {

// Writes one sample of value `v` (-1 to 1) in the format's sample layout at
// `out` (wBitsPerSample / 8 bytes): 8-bit unsigned, 16, 24 or 32-bit signed
// little-endian with only the valid bits set, or 32-bit float.
void EncodeSample(const WAVEFORMATEXTENSIBLE& format, double v, std::uint8_t* out);

class TestSignal {
 public:
  explicit TestSignal(const WAVEFORMATEXTENSIBLE& format) : format_(format) {}
  // The next `n` bytes of the signal (whole frames), every channel alike.
  void Fill(std::uint8_t* out, std::size_t n);

 private:
  bool IsPlain(unsigned bits) const;  // integer PCM, all of `bits` valid

  const WAVEFORMATEXTENSIBLE format_;
  std::uint64_t frame_ = 0;
};

}  // namespace platform::audio
