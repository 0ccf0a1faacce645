// Opening a PCM for a stream: the name, the format and the sizes that suit
// a stream of the service.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "../audio_backend.h"
#include "alsa_channels.h"

namespace platform::audio::alsa {

// The sizes asked of a device (near values: a device with fixed sizes keeps
// its own). Until the first header is known, periods of 10 ms; the buffer
// holds a few of them on output (what may be queued ahead of the ear) and
// more on input, where it only rides out a late device thread. These are
// the largest sizes asked: the stream's scratch is allocated for them.
inline constexpr unsigned kPeriodMicros = 10000;
inline constexpr unsigned kOutputBufferMicros = 50000;
inline constexpr unsigned kInputBufferMicros = 250000;
// Once the header's size is known, a period is the header split into equal
// parts of at most kPeriodMicros (a header then ends on a period's end), but
// no shorter than kLeastPeriodMicros (tiny headers would wake the thread
// thousands of times a second); an output's buffer holds
// kOutputBufferPeriods of them, at most kOutputBufferMicros.
inline constexpr unsigned kLeastPeriodMicros = 2000;
inline constexpr unsigned kOutputBufferPeriods = 4;

struct PcmSizes {
  snd_pcm_uframes_t periodFrames = 0;
  snd_pcm_uframes_t bufferFrames = 0;
};

// The sizes to ask for a stream at `rate` with frames of `frameBytes`
// whose headers hold `headerBytes` (0: not known yet).
PcmSizes SizesFor(Direction direction, std::uint32_t rate, std::size_t frameBytes, long long headerBytes);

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
  // 8-bit output that the device takes as 16-bit samples (the stream
  // widens each on its way).
  bool widened = false;
};

// Opens `name` non-blocking (a busy device answers at once) and sets it up
// for the format; through the plug layer when the device cannot take the
// format itself. On failure reports one line (naming the device, or the
// format when that is what was refused) and answers the service's result.
MMRESULT Open(const std::string& name, Direction direction, const WAVEFORMATEXTENSIBLE& format, OpenPcm& out);

// Sets up an open PCM that is not running again, in the format it has,
// with the sizes for headers of `headerBytes` and a buffer of at most
// `maxBufferFrames` (and the same number of poll descriptors). When the
// device gives no such sizes it keeps those in `pcm`, and false comes back.
bool Resize(OpenPcm& pcm, Direction direction, std::size_t frameBytes, long long headerBytes,
            snd_pcm_uframes_t maxBufferFrames);

// An error of libasound that means the device is gone for good.
inline bool DeviceGoneError(long err) { return err == -ENODEV || err == -EIO || err == -EBADFD; }

}  // namespace platform::audio::alsa
