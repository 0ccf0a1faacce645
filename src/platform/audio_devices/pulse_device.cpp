// The pulse backend: device numbers, formats and the choice of stream. The
// connection and the streams do the talking to the server.
#include "pulse_device.h"

#include "pulse_connection.h"
#include "pulse_stream.h"

namespace platform::audio {

namespace {

using pulse::Connection;
using pulse::LoopLock;
using pulse::ServerDevices;

bool SampleSpecFor(const WAVEFORMATEX& format, pa_sample_spec& spec) {
  spec.format = format.wBitsPerSample == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
  spec.channels = static_cast<std::uint8_t>(format.nChannels);
  spec.rate = format.nSamplesPerSec;
  return (format.wBitsPerSample == 8 || format.wBitsPerSample == 16) && format.nChannels >= 1 &&
         format.nChannels <= 2 && pa_sample_spec_valid(&spec);
}

class PulseBackend final : public Backend {
 public:
  bool Start(std::string& whyNot) {
    if (!connection_.Start(whyNot)) return false;
    LoopLock lock(connection_.Loop());
    return connection_.Ready(whyNot) != nullptr;
  }

  const char* Name() const override { return "pulse"; }

  MMRESULT Open(Direction direction, std::uint32_t deviceId, const WAVEFORMATEX& format, StreamHost& host,
                std::unique_ptr<DeviceStream>& stream) override {
    pa_sample_spec spec;
    if (!SampleSpecFor(format, spec)) return WAVERR_BADFORMAT;
    LoopLock lock(connection_.Loop());
    std::string whyNot;
    // A server that went away and came back is reached again here.
    pa_context* context = connection_.Ready(whyNot);
    if (!context) return MMSYSERR_NODRIVER;
    pulse::StreamRequest request;
    request.spec = spec;
    ServerDevices devices;
    if (deviceId != WAVE_MAPPER) {
      if (!connection_.ListDevices(devices, whyNot)) return MMSYSERR_NODRIVER;
      const auto& list = direction == Direction::Input ? devices.sources : devices.sinks;
      if (deviceId >= list.size()) return MMSYSERR_BADDEVICEID;
      request.device = list[deviceId].name.c_str();
      request.pinned = true;
    }
    if (direction == Direction::Input) {
      auto capture = std::make_unique<pulse::CaptureStream>(connection_, host, spec);
      MMRESULT result = capture->Open(context, request);
      if (result == MMSYSERR_NOERROR) stream = std::move(capture);
      return result;
    }
    auto playback = std::make_unique<pulse::PlaybackStream>(connection_, host, spec);
    MMRESULT result = playback->Open(context, request);
    if (result == MMSYSERR_NOERROR) stream = std::move(playback);
    return result;
  }

  void ListDevices(AudioDeviceList& list) override {
    list.backend = Name();
    list.inputs.clear();
    list.outputs.clear();
    ServerDevices devices;
    {
      LoopLock lock(connection_.Loop());
      std::string whyNot;
      if (!connection_.ListDevices(devices, whyNot)) return;
    }
    for (const auto& source : devices.sources)
      list.inputs.push_back({source.name, source.description, source.name == devices.defaultSource});
    for (const auto& sink : devices.sinks)
      list.outputs.push_back({sink.name, sink.description, sink.name == devices.defaultSink});
  }

 private:
  Connection connection_;
};

}  // namespace

std::unique_ptr<Backend> CreatePulseBackend(std::string& whyNot) {
  auto backend = std::make_unique<PulseBackend>();
  if (!backend->Start(whyNot)) return nullptr;
  return backend;
}

}  // namespace platform::audio
