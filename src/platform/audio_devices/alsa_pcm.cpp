#include "alsa_pcm.h"

#include <algorithm>
#include <cstdint>

#include "../audio_format.h"
#include "../diagnostics.h"
#include "alsa_messages.h"

namespace platform::audio::alsa {
namespace {

enum class Setup { Done, FormatRefused, Failed };

// Fixes the sizes in `hw` (which holds the format) near those asked, then
// sets the parameters; `why` says what failed.
Setup ApplySizes(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, Direction direction, const PcmSizes& asked, OpenPcm& out,
                 std::string& why) {
  snd_pcm_uframes_t buffer = asked.bufferFrames;
  snd_pcm_uframes_t period = asked.periodFrames;
  // Near values: a device with fixed sizes keeps its own.
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
  int err = snd_pcm_hw_params(pcm, hw);
  if (err < 0) return why = snd_strerror(err), Setup::FormatRefused;
  snd_pcm_hw_params_get_period_size(hw, &out.periodFrames, nullptr);
  snd_pcm_hw_params_get_buffer_size(hw, &out.bufferFrames);

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(pcm, sw);
  snd_pcm_sw_params_set_avail_min(pcm, sw, out.periodFrames);
  // Input starts at Start. Output starts once it holds what is queued, or
  // a period of it: the pulse plugin makes its stream's prebuffer of the
  // threshold, and of the usual "never" (the boundary) a zero one, with
  // which a stream that waits unstarted runs on empty, and what is written
  // later lands behind it and is never heard.
  snd_pcm_uframes_t boundary = 0;
  snd_pcm_sw_params_get_boundary(sw, &boundary);
  snd_pcm_sw_params_set_start_threshold(pcm, sw, direction == Direction::Input ? boundary : out.periodFrames);
  if ((err = snd_pcm_sw_params(pcm, sw)) < 0) return why = snd_strerror(err), Setup::Failed;
  return Setup::Done;
}

// Sets the stream's parameters; `why` says what failed.
Setup Configure(snd_pcm_t* pcm, Direction direction, const WAVEFORMATEXTENSIBLE& format, snd_pcm_format_t sample,
                OpenPcm& out, std::string& why) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err < 0) return why = snd_strerror(err), Setup::Failed;
  snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
  if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
    return why = "it has no interleaved access", Setup::FormatRefused;
  if (snd_pcm_hw_params_set_format(pcm, hw, sample) < 0)
    return why = "it has no such sample format", Setup::FormatRefused;
  if (snd_pcm_hw_params_set_channels(pcm, hw, format.Format.nChannels) < 0)
    return why = "it has no such channel count", Setup::FormatRefused;
  if (snd_pcm_hw_params_set_rate(pcm, hw, format.Format.nSamplesPerSec, 0) < 0)
    return why = "it has no such rate", Setup::FormatRefused;
  return ApplySizes(pcm, hw, direction, SizesFor(direction, format.Format.nSamplesPerSec, format.Format.nBlockAlign, 0), out, why);
}

MMRESULT OpenResult(int err) {
  // The open does not block, so a device in use shows up as one of these errors instead of a wait.
  if (err == -EBUSY || err == -EAGAIN) return MMSYSERR_ALLOCATED;
  if (err == -ENOENT || err == -ENODEV || err == -ENXIO) return MMSYSERR_BADDEVICEID;
  return MMSYSERR_ERROR;
}

snd_pcm_uframes_t FramesIn(std::uint32_t rate, unsigned micros) {
  return std::max<snd_pcm_uframes_t>(1, static_cast<snd_pcm_uframes_t>(std::uint64_t{rate} * micros / 1000000));
}

}  // namespace

PcmSizes SizesFor(Direction direction, std::uint32_t rate, std::size_t frameBytes, long long headerBytes) {
  const long long headerFrames = headerBytes / std::max<long long>(1, static_cast<long long>(frameBytes));
  const snd_pcm_uframes_t most = FramesIn(rate, kPeriodMicros);
  PcmSizes sizes;
  if (headerFrames <= 0) {
    sizes.periodFrames = most;
    sizes.bufferFrames = FramesIn(rate, direction == Direction::Input ? kInputBufferMicros : kOutputBufferMicros);
    return sizes;
  }
  const auto header = static_cast<snd_pcm_uframes_t>(headerFrames);
  const snd_pcm_uframes_t parts = (header + most - 1) / most;
  sizes.periodFrames = std::max((header + parts - 1) / parts, FramesIn(rate, kLeastPeriodMicros));
  sizes.bufferFrames = direction == Direction::Input ? FramesIn(rate, kInputBufferMicros)
                                                     : sizes.periodFrames * kOutputBufferPeriods;
  return sizes;
}

snd_pcm_format_t SampleFormatFor(const WAVEFORMATEXTENSIBLE& format) {
  const bool isFloat = SameGuid(format.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  // The container's size chooses the format, so 24 means samples packed in three bytes. Whatever
  // is not float is taken as integer samples.
  switch (format.Format.wBitsPerSample) {
    case 8: return isFloat ? SND_PCM_FORMAT_UNKNOWN : SND_PCM_FORMAT_U8;
    case 16: return isFloat ? SND_PCM_FORMAT_UNKNOWN : SND_PCM_FORMAT_S16_LE;
    case 24: return isFloat ? SND_PCM_FORMAT_UNKNOWN : SND_PCM_FORMAT_S24_3LE;
    case 32: return isFloat ? SND_PCM_FORMAT_FLOAT_LE : SND_PCM_FORMAT_S32_LE;
    default: return SND_PCM_FORMAT_UNKNOWN;
  }
}

MMRESULT Open(const std::string& name, Direction direction, const WAVEFORMATEXTENSIBLE& format, OpenPcm& out) {
  const snd_pcm_stream_t way = direction == Direction::Input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  const std::string what = direction == Direction::Input ? "input" : "output";
  if (SampleFormatFor(format) == SND_PCM_FORMAT_UNKNOWN) {
    ReportError("the ALSA device '" + name + "' cannot take " + FormatName(format.Format) +
                ": libasound has no such sample format");
    return WAVERR_BADFORMAT;
  }
  // The device as named first; then, should it refuse the format, through
  // the plug layer, which converts what the hardware cannot take.
  const bool plugged = name.rfind("plug", 0) == 0;
  std::string refusal;
  const std::string names[] = {name, "plug:'" + name + "'"};
  for (int i = 0; i < (plugged ? 1 : 2); ++i) {
    const std::string& tried = names[i];
    MessageCollector said;
    snd_pcm_t* pcm = nullptr;
    const int err = snd_pcm_open(&pcm, tried.c_str(), way, SND_PCM_NONBLOCK);
    if (err < 0) {
      ReportError("cannot open the ALSA " + what + " '" + tried + "': " + snd_strerror(err) + said.Said());
      return OpenResult(err);
    }
    std::string why;
    // 8-bit output goes to the device as 16-bit where it takes that: a
    // server's plugin that runs short pads its stream with zero bytes,
    // which are silence in 16 bits and a loud click in 8. A file keeps
    // the bytes it is given.
    out.widened = direction == Direction::Output && SampleFormatFor(format) == SND_PCM_FORMAT_U8 &&
                  snd_pcm_type(pcm) != SND_PCM_TYPE_FILE &&
                  Configure(pcm, direction, format, SND_PCM_FORMAT_S16_LE, out, why) == Setup::Done;
    const Setup setup = out.widened ? Setup::Done : Configure(pcm, direction, format, SampleFormatFor(format), out, why);
    if (setup == Setup::Done) {
      out.order = ChooseChannelOrder(pcm, format);
      out.pcm = pcm;
      out.name = name;
      return MMSYSERR_NOERROR;
    }
    snd_pcm_close(pcm);
    if (setup == Setup::Failed) {
      ReportError("cannot set up the ALSA " + what + " '" + tried + "': " + why + said.Said());
      return MMSYSERR_ERROR;
    }
    refusal = why + said.Said();
  }
  ReportError("the ALSA device '" + name + "' cannot take " + FormatName(format.Format) + ": " + refusal);
  return WAVERR_BADFORMAT;
}

bool Resize(OpenPcm& pcm, Direction direction, std::size_t frameBytes, long long headerBytes,
            snd_pcm_uframes_t maxBufferFrames) {
  MessageCollector said;  // a device that refuses keeps its sizes without a word
  // The format it has now, sizes left open.
  snd_pcm_hw_params_t* now;
  snd_pcm_hw_params_alloca(&now);
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_access_t access;
  snd_pcm_format_t format;
  unsigned channels = 0, rate = 0;
  if (snd_pcm_hw_params_current(pcm.pcm, now) < 0 || snd_pcm_hw_params_get_access(now, &access) < 0 ||
      snd_pcm_hw_params_get_format(now, &format) < 0 || snd_pcm_hw_params_get_channels(now, &channels) < 0 ||
      snd_pcm_hw_params_get_rate(now, &rate, nullptr) < 0)
    return false;
  const auto fixFormat = [&] {
    if (snd_pcm_hw_params_any(pcm.pcm, hw) < 0) return false;
    snd_pcm_hw_params_set_rate_resample(pcm.pcm, hw, 1);
    return
           snd_pcm_hw_params_set_access(pcm.pcm, hw, access) >= 0 &&
           snd_pcm_hw_params_set_format(pcm.pcm, hw, format) >= 0 &&
           snd_pcm_hw_params_set_channels(pcm.pcm, hw, channels) >= 0 &&
           snd_pcm_hw_params_set_rate(pcm.pcm, hw, rate, 0) >= 0;
  };
  const int descriptors = snd_pcm_poll_descriptors_count(pcm.pcm);
  OpenPcm resized = pcm;
  std::string why;
  if (fixFormat() && ApplySizes(pcm.pcm, hw, direction, SizesFor(direction, rate, frameBytes, headerBytes), resized, why) ==
                         Setup::Done &&
      resized.bufferFrames <= maxBufferFrames && snd_pcm_poll_descriptors_count(pcm.pcm) == descriptors) {
    pcm = resized;
    return true;
  }
  // Refused, or beyond what the stream holds: back to the sizes it had.
  OpenPcm again = pcm;
  if (fixFormat() && ApplySizes(pcm.pcm, hw, direction, {pcm.periodFrames, pcm.bufferFrames}, again, why) == Setup::Done)
    pcm = again;
  return false;
}

}  // namespace platform::audio::alsa
