// How a checked format (audio_backend.h) reaches a pulse server: its sample
// format and channel map. Pure code over libpulse's types.
#pragma once

#include <pulse/pulseaudio.h>

#include <string>

#include "../audio_service.h"

namespace platform::audio::pulse {

// False when the server has no sample format for it. Integer samples go as
// U8, S16LE, S24LE or S32LE by their container: 24 valid bits in 32 are
// the high bits of an S32LE sample, which carries them exactly (S24_32LE
// holds its 24 bits in the low ones, so it would need every sample moved).
// Float goes as FLOAT32LE.
bool SampleSpecFor(const WAVEFORMATEXTENSIBLE& format, pa_sample_spec& spec);

// The channels in the order of the record's mask bits; mono for one channel
// at the front centre or without a position, and the server's own
// wave-extensible order for a mask of 0. False when a position has no
// counterpart on the server.
bool ChannelMapFor(const WAVEFORMATEXTENSIBLE& format, pa_channel_map& map);

// A device's own format for people, as FormatName writes ours ("32-bit
// float, 2 channels, 48000 Hz"); the server's name for a sample format we
// do not carry.
std::string SpecName(const pa_sample_spec& spec);

}  // namespace platform::audio::pulse
