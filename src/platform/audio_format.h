// What the service makes of a format record (audio_service.h): whether it
// carries it, why not, and the one shape in which every backend receives it.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "audio_service.h"

namespace platform {

// The speaker positions of 1 to 8 channels in the standard order: mono is
// front centre, then stereo, 3.0, quad, 5.0, 5.1, 6.1 and 7.1. 0 (no
// positions) for any other count.
std::uint32_t DefaultChannelMask(unsigned channels);

bool SameGuid(const GUID& a, const GUID& b);

// One line that names a format the way a person would ("24-bit PCM, 6
// channels, 48000 Hz"; "32-bit float, ..."; "24-bit PCM in 32-bit
// containers, ..."). Reads the extensible part when the record has one.
std::string FormatName(const WAVEFORMATEX& format);

// Empty when the service carries the format; otherwise why not, starting
// with its name ("64-bit float, 2 channels, 48000 Hz: only 32-bit float is
// carried"). Carried: PCM of 8, 16, 24 or 32 bits (24 or 32 valid bits in a
// 32-bit container), 32-bit float, 1 to 8 channels, 1 Hz to 384 kHz, in the
// plain record for 8 and 16 bits in one or two channels and in the
// extensible record for all of them.
std::string FormatRefusal(const WAVEFORMATEX& format);

// A carried format in the extensible record, whatever record it came in: a
// plain one gets all its bits valid and the default channel mask.
WAVEFORMATEXTENSIBLE WidenFormat(const WAVEFORMATEX& format);

// Whether a header's block of `length` bytes suits a device that moves
// whole frames of `frame` bytes: an input block takes as many whole frames
// as fit, so it must hold one; an output block must be whole frames, or the
// frames after it would play shifted by the part frame.
inline bool BlockFitsFrames(bool input, std::uint32_t length, std::uint32_t frame) {
  if (frame == 0) frame = 1;
  return input ? length >= frame : length % frame == 0;
}

// The value a stream of this format is silent at, in every byte: 0x80 for
// 8-bit samples, 0 for the others.
std::uint8_t SilenceByte(const WAVEFORMATEXTENSIBLE& format);

}  // namespace platform
