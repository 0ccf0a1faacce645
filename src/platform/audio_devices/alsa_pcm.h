// Opening a PCM for a stream: the name, the format and the sizes that suit
// a stream of the service.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <string>

#include "../audio_backend.h"
#include "alsa_channels.h"

namespace platform::audio::alsa {

// Periods of about 10 ms keep the delay from device to header short; the
// buffer holds a few of them on output (what is queued ahead of the ear)
// and more on input, where it only rides out a late device thread.
inline constexpr unsigned kPeriodMicros = 10000;
inline constexpr unsigned kOutputBufferMicros = 50000;
inline constexpr unsigned kInputBufferMicros = 250000;

// libasound's sample format for a format the service carries; UNKNOWN for
// none. 24 valid bits in 32-bit containers are S32_LE: the valid bits are
// the most significant ones.
snd_pcm_format_t SampleFormatFor(const WAVEFORMATEXTENSIBLE& format);

struct OpenPcm {
  snd_pcm_t* pcm = nullptr;
  std::string name;  // the device's name, as listed (without the plug layer put in front)
  snd_pcm_uframes_t periodFrames = 0;
  snd_pcm_uframes_t bufferFrames = 0;
  ChannelOrder order;  // our channels on the device's speakers
};

// Opens `name` non-blocking (a busy device answers at once) and sets it up
// for the format; through the plug layer when the device cannot take the
// format itself. On failure reports one line (naming the device, or the
// format when that is what was refused) and answers the service's result.
MMRESULT Open(const std::string& name, Direction direction, const WAVEFORMATEXTENSIBLE& format, OpenPcm& out);

// An error of libasound that means the device is gone for good.
inline bool DeviceGoneError(long err) { return err == -ENODEV || err == -EIO || err == -EBADFD; }

}  // namespace platform::audio::alsa
