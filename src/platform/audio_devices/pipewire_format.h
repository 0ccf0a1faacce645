// How a checked format (audio_backend.h) reaches a PipeWire stream: its raw
// audio description. Pure code over the SPA types.
#pragma once

#include <spa/param/audio/raw.h>

#include "../audio_service.h"

namespace platform::audio::pipewire {

// False when the graph has no sample format or channel position for it.
// Integer samples go as U8, S16_LE, S24_LE (packed) or S32_LE by their
// container: 24 valid bits in 32 are the high bits of an S32_LE sample,
// which carries them exactly. Float goes as F32_LE. Channels take the
// positions of the record's mask bits in order; one channel at the front
// centre (or without a position) is mono, and a mask of 0 takes the
// positions of the mask's bits from the first up.
bool RawInfoFor(const WAVEFORMATEXTENSIBLE& format, spa_audio_info_raw& info);

}  // namespace platform::audio::pipewire
