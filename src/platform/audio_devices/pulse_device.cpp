// The pulse backend: device numbers, formats and the choice of stream. The
// connection and the streams do the talking to the server.
#include "pulse_device.h"

#include "../audio_format.h"
#include "../diagnostics.h"
#include "pulse_connection.h"
#include "pulse_device_watch.h"
#include "pulse_format.h"
#include "pulse_stream.h"

namespace platform::audio {

namespace {

using pulse::Connection;
using pulse::LoopLock;
using pulse::ServerDevices;
using pulse::ChannelMapFor;
using pulse::SampleSpecFor;

// The device's side refuses a format that the service carries: say which.
MMRESULT Refuse(const WAVEFORMATEXTENSIBLE& format, const std::string& why) {
  ReportError("the sound server cannot take " + FormatName(format.Format) + ": " + why);
  return WAVERR_BADFORMAT;
}

// The methods that talk to the server take the loop's lock themselves, so callers come without it.
// Start has to succeed first, because the lock belongs to the loop it creates.
class PulseBackend final : public Backend {
 public:
  bool Start(std::string& whyNot) {
    if (!connection_.Start(whyNot)) return false;
    LoopLock lock(connection_.Loop());
    // Waits for a first server to answer, so a backend is only handed out when one was reached.
    return connection_.Ready(whyNot) != nullptr;
  }

  const char* Name() const override { return "pulse"; }

  bool OnPipeWire() {
    LoopLock lock(connection_.Loop());
    return connection_.WholePeriodServer();
  }

  // The format is translated before the server is contacted, so one without a pulse equivalent is
  // refused even while the server is away. Only WAVERR_BADFORMAT is reported as a refusal; other
  // results pass through unchanged.
  MMRESULT Open(Direction direction, std::uint32_t deviceId, const WAVEFORMATEXTENSIBLE& format, StreamHost& host,
                std::unique_ptr<DeviceStream>& stream) override {
    pa_sample_spec spec;
    pa_channel_map map;
    // Said here, outside the loop's lock: a program's error sink may run at once.
    if (!SampleSpecFor(format, spec)) return Refuse(format, "it has no such sample format");
    if (!ChannelMapFor(format, map)) return Refuse(format, "it has no such channel map");
    const MMRESULT result = OpenStream(direction, deviceId, spec, map, host, stream);
    if (result == WAVERR_BADFORMAT) return Refuse(format, "it refused the stream");
    return result;
  }

  // Separate from Open so that the lock is released on return, before Open reports a refusal.
  MMRESULT OpenStream(Direction direction, std::uint32_t deviceId, const pa_sample_spec& spec,
                      const pa_channel_map& map, StreamHost& host, std::unique_ptr<DeviceStream>& stream) {
    LoopLock lock(connection_.Loop());
    std::string whyNot;
    // A server that went away and came back is reached again here.
    pa_context* context = connection_.Ready(whyNot);
    if (!context) return MMSYSERR_NODRIVER;
    pulse::StreamRequest request;
    request.spec = spec;
    request.map = map;
    // Declared out here because request.device points into one of its names, which must live until
    // the stream's Open has returned.
    ServerDevices devices;
    // WAVE_MAPPER skips the listing and leaves the request's device and pinned at their defaults.
    if (deviceId != WAVE_MAPPER) {
      if (!connection_.ListDevices(devices, whyNot)) return MMSYSERR_NODRIVER;
      const auto& list = direction == Direction::Input ? devices.sources : devices.sinks;
      // The number is a position in the freshly sorted list, not a server index. With sinks at
      // server indexes 3, 7 and 12, device 1 is the one at 7, and device 3 is out of range. A
      // device that goes away shifts the numbers after it.
      if (deviceId >= list.size()) return MMSYSERR_BADDEVICEID;
      request.device = list[deviceId].name.c_str();
      request.pinned = true;
    }
    if (direction == Direction::Input) {
      auto capture = std::make_unique<pulse::CaptureStream>(connection_, host, spec);
      MMRESULT result = capture->Open(context, request);
      // The caller's stream is touched only on success. A stream that failed to open is destroyed
      // here, still under the lock, since the lock was declared first.
      if (result == MMSYSERR_NOERROR) stream = std::move(capture);
      return result;
    }
    auto playback = std::make_unique<pulse::PlaybackStream>(connection_, host, spec);
    MMRESULT result = playback->Open(context, request);
    if (result == MMSYSERR_NOERROR) stream = std::move(playback);
    return result;
  }

  void WatchDevices(std::function<void()> changed) override { watch_.Watch(std::move(changed)); }

  // Entries keep the order that OpenStream counts in, so a position here is the device number to
  // open while the server's devices stay the same. When the server cannot be listed, both lists
  // stay empty and only the backend's name is set.
  void ListDevices(AudioDeviceList& list) override {
    list.backend = Name();
    list.inputs.clear();
    list.outputs.clear();
    ServerDevices devices;
    {
      // Held only for the query; the entries are then built from our own copy.
      LoopLock lock(connection_.Loop());
      std::string whyNot;
      if (!connection_.ListDevices(devices, whyNot)) return;
    }
    for (const auto& source : devices.sources)
      list.inputs.push_back(
          {source.name, source.description, source.name == devices.defaultSource, pulse::SpecName(source.spec)});
    for (const auto& sink : devices.sinks)
      list.outputs.push_back({sink.name, sink.description, sink.name == devices.defaultSink, pulse::SpecName(sink.spec)});
  }

 private:
  Connection connection_;
  pulse::DeviceWatch watch_{connection_};  // stops before the connection goes
};

}  // namespace

bool PulseServerIsPipeWire(Backend& backend) {
  // Backends of another kind give a null pointer here, and so the answer false.
  auto* pulse = dynamic_cast<PulseBackend*>(&backend);
  return pulse && pulse->OnPipeWire();
}

std::unique_ptr<Backend> CreatePulseBackend(std::string& whyNot) {
  auto backend = std::make_unique<PulseBackend>();
  if (!backend->Start(whyNot)) return nullptr;
  return backend;
}

}  // namespace platform::audio
