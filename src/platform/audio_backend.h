// What the audio service asks of a device backend, and what it promises it.
// Backends: virtual (virtual_device.cpp), pulse (audio_devices/pulse_*), alsa
// (audio_devices/alsa_*), and on Windows the system's own service, reached
// without this table.
//
// A stream's life, as the service drives it:
//   Open ──> ready ──Start──> recording ──Stop──> ready     (input)
//   Open ──> ready, Wake/Flush any number of times           (output)
//   any state ──host.Failed──> failed (the service gives every header back;
//                                      later calls on the handle fail)
//   With a recovery time (AudioSetRecoveryTime), host.Failed instead leaves
//   the headers queued and the service drops the dead DeviceStream on the
//   GUI thread, then calls Open again (same direction, format and host; the
//   same device by name) until one answers or the time runs out. The new
//   stream goes on where the old one stopped: the host counts the gap.
//   ~DeviceStream from any state closes it.
// The service keeps that state itself (ServiceStream::State), so a backend
// need not. Start never reaches a stream that is recording; Stop comes with
// every stop and reset, in any state, and must be harmless when the stream
// is not recording.
//
// Threads:
//  - The GUI thread makes every DeviceStream and Backend call, one at a
//    time. The service never holds its lock while it calls a backend, so a
//    backend may hold its own lock while it calls the host.
//  - A backend calls the StreamHost of an open stream from its own device
//    thread (or, on the virtual backend's manual clock, from the thread that
//    advances the clock). The host takes the service's lock itself, never
//    blocks on the GUI thread, and never allocates.
//  - Once ~DeviceStream returns, the backend never calls that host again.
//  - The device thread must not allocate per buffer and never runs user
//    code: what the GUI thread must hear is posted (the host does that).
//
// What the service guarantees a backend: a checked format (below), bytes
// in whole frames (the host's calls count bytes; an input header takes only
// whole frames and an output header is whole frames), a device
// number that is WAVE_MAPPER or below 10, headers that stay valid while
// queued, and an input device buffer (InputDeviceBufferBytes) that absorbs
// bytes while no header is queued. What a backend must do: deliver every
// byte it records (Captured) or say it was lost (Lost), never both; report
// what was heard (Played) no earlier than it was; tell an underrun
// (Underrun) once per gap; and report a dead device or server (Failed) once.
//
// Devices that come and go: WatchDevices hands the backend a function that
// it calls from its own thread (or, on the virtual backend, from the thread
// of the test that changed its devices) whenever its device list or a
// default may have changed, and when the server goes away or comes back (a
// backend with a server keeps trying to reach it while it watches, so that
// one that returns is told without an open). The function only posts; a call too many is
// harmless, as the GUI thread lists the devices again and compares. An empty function stops the watch; once
// WatchDevices (or the backend's destructor) returns, the function it
// replaced is never called again.
//
// A server that comes back: the service's recovery opens the stream again
// (stream_recovery.cpp), by the backend's clock (NowMicros).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio_service.h"

namespace platform::audio {

enum class Direction { Input, Output };

// Why a stream died: its device went away, or the whole sound server did
// (both may come back), or the device broke in a way that opening it again
// will not mend (a file it writes is full): that one fails at once.
enum class FailureKind { DeviceGone = 1, ServerGone = 2, Broken = 3 };

// The service's side of one open stream.
class StreamHost {
 public:
  // Input: the device recorded `n` bytes (whole frames). Bytes that find no
  // queued header wait in the stream's device buffer; only its overflow is
  // lost. Never allocates, never blocks on the GUI thread.
  virtual void Captured(const std::uint8_t* data, std::size_t n) = 0;
  // Input: `n` bytes were lost before they reached us (a gap in a server's
  // stream), after everything Captured so far. They count as dropped: the
  // buffer being filled comes back with the bytes before the gap, and the
  // next one begins after it.
  virtual void Lost(std::size_t n) = 0;
  // Bytes the device must record (input) or play (output) before the next
  // header comes back; -1 when no header is queued. A device that keeps its
  // own time sleeps until then.
  virtual long long BytesToNextHeader() = 0;
  // Output: copies up to `max` bytes of the queued headers, in order, into
  // `out` and returns how many; 0 when nothing is queued.
  virtual std::size_t Render(std::uint8_t* out, std::size_t max) = 0;
  // Output: of all the bytes Render has handed out since the open, the first
  // `played` have now been heard; headers wholly inside them come back done.
  virtual void Played(std::uint64_t played) = 0;
  // Output: the device ran dry after it had played, and now plays a later
  // header; `silence` bytes of silence played in between. Not for the start
  // after an open or a flush.
  virtual void Underrun(std::uint64_t silence) = 0;
  // The stream died (server gone, device vanished): the reason is reported
  // (to the GUI thread's error sink, before the headers), every pending
  // header comes back done, then the failure notification is posted
  // (MM_WIM_ERROR, MM_WOM_ERROR), and later calls on the handle fail.
  virtual void Failed(const std::string& why, FailureKind kind) = 0;
  // The server moved the stream to another device (the default moved).
  virtual void Moved() {}
  // True while the stream opens a device again after it lost one: a
  // backend may go on where the lost device stopped.
  virtual bool Reopening() const { return false; }

 protected:
  ~StreamHost() = default;
};

class DeviceStream {
 public:
  virtual ~DeviceStream() = default;  // closes the stream
  // Input only: begin and end recording.
  virtual MMRESULT Start() { return MMSYSERR_NOERROR; }
  virtual MMRESULT Stop() { return MMSYSERR_NOERROR; }
  // A header was queued (a backend that pulls may ignore it).
  virtual void Wake() {}
  // Output only: drop whatever was handed out but not yet played.
  virtual void Flush() {}
  // The stable name of the device that serves the stream now (the server's
  // name for it); empty when the backend cannot say.
  virtual std::string DeviceName() { return {}; }
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* Name() const = 0;
  // deviceId is WAVE_MAPPER or a device number; an unknown number answers
  // MMSYSERR_BADDEVICEID. The format is already checked (FormatRefusal in
  // audio_format.h) and always comes in the extensible record, whatever
  // record the caller used: PCM of 8 bits (unsigned), 16, 24 (packed in 3
  // bytes) or 32 bits (signed little-endian), with wValidBitsPerSample of
  // them used (the most significant ones), or 32-bit float; 1 to 8
  // channels in the order of dwChannelMask's bits (0: no positions);
  // 1 Hz to 384 kHz. A backend moves the bytes as they are, whole frames
  // of nBlockAlign bytes; a format it cannot carry it refuses here with
  // WAVERR_BADFORMAT, after a report (ReportError) that names the format
  // (FormatName) and says why. Silence is SilenceByte in every byte.
  virtual MMRESULT Open(Direction direction, std::uint32_t deviceId, const WAVEFORMATEXTENSIBLE& format,
                        StreamHost& host, std::unique_ptr<DeviceStream>& stream) = 0;
  virtual void ListDevices(AudioDeviceList& list) = 0;
  // The backend's clock, in microseconds from any fixed origin: recovery
  // measures a gap by it. The virtual backend's follows its manual clock.
  virtual std::int64_t NowMicros();
  // GUI thread: watch the devices (above); a backend whose devices never
  // change may ignore it.
  virtual void WatchDevices(std::function<void()> changed) { (void)changed; }
};

// The registration table (backend_registry.cpp) and the choice it makes.
struct BackendEntry {
  const char* name;
  // Null, with a reason, when the backend cannot serve here (no server).
  std::unique_ptr<Backend> (*create)(std::string& whyNot);
};

// The backend the service uses; chosen on first call from ORVANTA_AUDIO.
Backend& CurrentBackend();
// Tests: drop the current backend so the next call chooses again. A watch
// (below) is told, and moves to the backend chosen next.
void ResetBackendChoice();
// GUI thread: the current backend's WatchDevices, kept for the backends
// chosen after it (each is told once that it serves now). Empty stops it.
void WatchCurrentBackend(std::function<void()> changed);
// Why the current backend is the virtual one though nobody asked for it
// (no server answered); empty otherwise.
const std::string& FallbackReason();

}  // namespace platform::audio
