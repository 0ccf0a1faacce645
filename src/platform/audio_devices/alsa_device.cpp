/*
 * Lists, opens and watches libasound's PCMs, and decides whether the backend can be made at all. A
 * device number is an index into ListPcms for one direction, and Open builds that list anew
 * whenever it is given a number. The opened PCM goes into a stream, which is handed out only once
 * it has launched.
 */
#include "alsa_device.h"

#include <alsa/asoundlib.h>

#include "../diagnostics.h"
#include "alsa_device_watch.h"
#include "alsa_messages.h"
#include "alsa_names.h"
#include "alsa_pcm.h"
#include "alsa_stream.h"

namespace platform::audio {
namespace {

class AlsaBackend final : public Backend {
 public:
  const char* Name() const override { return "alsa"; }

  MMRESULT Open(Direction direction, std::uint32_t deviceId, const WAVEFORMATEXTENSIBLE& format, StreamHost& host,
                std::unique_ptr<DeviceStream>& stream) override {
    std::string name = "default";
    // WAVE_MAPPER skips the list and opens "default" even when no hint names it. Other numbers
    // must be below the list's size: with three entries, 0 to 2 go on and 3 answers
    // MMSYSERR_BADDEVICEID.
    if (deviceId != WAVE_MAPPER) {
      const auto pcms = alsa::ListPcms(direction);
      if (deviceId >= pcms.size()) return MMSYSERR_BADDEVICEID;
      name = pcms[deviceId].name;
    }
    alsa::OpenPcm pcm;
    if (MMRESULT r = alsa::Open(name, direction, format, pcm)) return r;
    auto opened = std::make_unique<alsa::Stream>(pcm, direction, format, host);
    std::string why;
    if (!opened->Launch(why)) {
      ReportError("cannot run the ALSA device '" + name + "': " + why);
      return MMSYSERR_NOMEM;
    }
    // The caller's pointer is set only here, so a failed open leaves it as it was.
    stream = std::move(opened);
    return MMSYSERR_NOERROR;
  }

  void ListDevices(AudioDeviceList& list) override {
    list.backend = Name();
    list.inputs.clear();
    list.outputs.clear();
    for (const auto& pcm : alsa::ListPcms(Direction::Input))
      list.inputs.push_back({pcm.name, pcm.description, pcm.isDefault});
    for (const auto& pcm : alsa::ListPcms(Direction::Output))
      list.outputs.push_back({pcm.name, pcm.description, pcm.isDefault});
  }

  // Cards that come and go; nothing is told where the kernel's device
  // folder cannot be watched.
  void WatchDevices(std::function<void()> changed) override { watch_.Watch(std::move(changed)); }

 private:
  alsa::DeviceWatch watch_;
};

}  // namespace

std::unique_ptr<Backend> CreateAlsaBackend(std::string& whyNot) {
  // The handler must be in place before the configuration is read, or `said` would collect
  // nothing.
  alsa::RouteLibraryMessages();
  alsa::MessageCollector said;
  // Reads the configuration (ALSA_CONFIG_PATH, or the system's): one that
  // does not parse opens nothing.
  if (const int err = snd_config_update(); err < 0) {
    whyNot = std::string("libasound cannot read its configuration: ") + snd_strerror(err) + said.Said();
    return nullptr;
  }
  return std::make_unique<AlsaBackend>();
}

std::unique_ptr<Backend> CreateAlsaBackendIfItOpens(std::string& whyNot) {
  auto backend = CreateAlsaBackend(whyNot);
  if (!backend) return nullptr;
  alsa::MessageCollector said;  // a failed try is the reason, not a report
  int err = 0;
  for (const snd_pcm_stream_t stream : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE}) {
    snd_pcm_t* pcm = nullptr;
    // One direction that opens is enough. If both fail, `err` is that of the capture try, while
    // `said` has collected from both.
    err = snd_pcm_open(&pcm, "default", stream, SND_PCM_NONBLOCK);
    if (err >= 0) {
      snd_pcm_close(pcm);
      return backend;
    }
  }
  whyNot = std::string("ALSA's default device does not open: ") + snd_strerror(err) + said.Said();
  return nullptr;
}

}  // namespace platform::audio
