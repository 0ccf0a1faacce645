/*
 * Serves the backend interface from a PipeWire connection: opens streams by device number, lists
 * the devices and passes on the watch. Open and ListDevices both take the loop's lock, get a
 * synced session from Connection::Ready and work on a snapshot from Session::List. A device number
 * is an index into the snapshot taken at that call, so it can shift when devices come or go.
 */
#include "pipewire_device.h"

#include "../audio_format.h"
#include "../diagnostics.h"
#include "pipewire_connection.h"
#include "pipewire_format.h"
#include "pipewire_stream.h"

namespace platform::audio {
namespace {

using pipewire::Connection;
using pipewire::LoopLock;

class PipeWireBackend final : public Backend {
 public:
  bool Start(std::string& whyNot) { return connection_.Start(whyNot); }

  const char* Name() const override { return "pipewire"; }

  MMRESULT Open(Direction direction, std::uint32_t deviceId, const WAVEFORMATEXTENSIBLE& format, StreamHost& host,
                std::unique_ptr<DeviceStream>& stream) override {
    spa_audio_info_raw info;
    if (!pipewire::RawInfoFor(format, info)) {
      ReportError("the PipeWire server cannot take " + FormatName(format.Format) +
                  ": it has no such sample format or channel position");
      return WAVERR_BADFORMAT;
    }
    std::string whyNot;
    MMRESULT result = MMSYSERR_NOERROR;
    {
      LoopLock lock(connection_.Loop());
      auto session = connection_.Ready(whyNot);  // a daemon that came back is reached again here
      if (!session) return MMSYSERR_NODRIVER;
      // Declared out here because `device` points into it and must stay valid until the stream has
      // opened.
      pipewire::Devices devices;
      // Stays null for WAVE_MAPPER, which names no particular device.
      const pipewire::Device* device = nullptr;
      if (deviceId != WAVE_MAPPER) {
        devices = session->List();
        const auto& list = direction == Direction::Input ? devices.sources : devices.sinks;
        if (deviceId >= list.size()) return MMSYSERR_BADDEVICEID;
        device = &list[deviceId];
      }
      auto opened = std::make_unique<pipewire::Stream>(connection_, session, direction, format, host);
      result = opened->Open(device, info, whyNot);
      // The caller's pointer is set only on success.
      if (result == MMSYSERR_NOERROR) stream = std::move(opened);
    }
    // Said outside the loop's lock (a program's error sink may run at once);
    // a stream that failed to open closes under it, above.
    if (result != MMSYSERR_NOERROR) ReportError("cannot open a PipeWire stream for " + FormatName(format.Format) + ": " + whyNot);
    return result;
  }

  void ListDevices(AudioDeviceList& list) override {
    // Name and empty lists are set first, so an unreachable daemon yields a list with no devices
    // and no stale ones.
    list.backend = Name();
    list.inputs.clear();
    list.outputs.clear();
    pipewire::Devices devices;
    {
      LoopLock lock(connection_.Loop());
      std::string whyNot;
      auto session = connection_.Ready(whyNot);
      if (!session) return;
      // The snapshot holds copies, so the lists below are built after the lock is released.
      devices = session->List();
    }
    // Defaults are matched by name. A default that is a sink's monitor matches too, as List has
    // already added ".monitor" to it.
    for (const auto& source : devices.sources)
      list.inputs.push_back({source.name, source.description, source.name == devices.defaultSource, source.format});
    for (const auto& sink : devices.sinks)
      list.outputs.push_back({sink.name, sink.description, sink.name == devices.defaultSink, sink.format});
  }

  void WatchDevices(std::function<void()> changed) override { connection_.Watch(std::move(changed)); }

 private:
  Connection connection_;
};

}  // namespace

std::unique_ptr<Backend> CreatePipeWireBackend(std::string& whyNot) {
  auto backend = std::make_unique<PipeWireBackend>();
  // On failure the backend is destroyed here, and its connection releases whatever Start had made.
  if (!backend->Start(whyNot)) return nullptr;
  return backend;
}

}  // namespace platform::audio
