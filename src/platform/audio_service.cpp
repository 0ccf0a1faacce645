// Our waveform service: the handle table, the checks of every call, and the
// choice of backend. Each open device is a ServiceStream (service_stream.h),
// which keeps its headers and posts its notifications.
#include "audio_service.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "audio_backend.h"
#include "audio_faults.h"
#include "audio_format.h"
#include "service_stream.h"
#include "stream_recovery.h"
#ifdef _WIN32
#include "own_service_win.h"
#endif

namespace platform {
namespace {

using audio::Direction;

using Stream = ServiceStream;

std::unordered_map<std::int32_t, std::unique_ptr<Stream>>& Streams() {
  static auto* s = new std::unordered_map<std::int32_t, std::unique_ptr<Stream>>;
  return *s;
}
std::int32_t nextHandle = 1;

Stream* Find(std::int32_t handle, Direction d) {
  auto it = Streams().find(handle);
  if (it == Streams().end() || it->second->direction != d) return nullptr;
  return it->second.get();
}

// A destroyed window's devices are closed on the spot, without a
// notification and without touching their headers, which may be freed as
// soon as DeallocateHWnd returns.
void AbandonStreamsOf(HWND window) {
  for (auto it = Streams().begin(); it != Streams().end();) {
    if (window == 0 || it->second->window != window) {
      ++it;
      continue;
    }
    it->second->device.reset();  // no device thread call for this stream after this
    it = Streams().erase(it);
  }
}

MMRESULT Open(Direction d, AudioCall call, std::int32_t* handle, std::uint32_t deviceId,
              const WAVEFORMATEX* format, std::uintptr_t callback, std::uint32_t flags) {
  if (MMRESULT r = TakeFault(call)) return r;
  if (!handle || !format) return MMSYSERR_INVALPARAM;
  if (flags != 0 && flags != CALLBACK_WINDOW) return MMSYSERR_INVALFLAG;
  const HWND window = flags == CALLBACK_WINDOW ? static_cast<HWND>(callback) : 0;
  if (flags == CALLBACK_WINDOW && !IsWindow(window)) return MMSYSERR_INVALPARAM;
  // The caller may ask FormatRefusal why (the components report nothing).
  if (!FormatRefusal(*format).empty()) return WAVERR_BADFORMAT;
  static const bool watching = (AddWindowDestroyObserver(AbandonStreamsOf), true);
  (void)watching;
  auto stream = std::make_unique<Stream>(d, nextHandle, window, format->nBlockAlign);
  // The device's buffer is allocated here, once: the device thread never allocates.
  if (d == Direction::Input) stream->AllocateDeviceBuffer(InputDeviceBufferBytes(*format));
  stream->backend = &audio::CurrentBackend();
  stream->deviceId = deviceId;
  stream->format = WidenFormat(*format);
  if (MMRESULT r = stream->backend->Open(d, deviceId, stream->format, *stream, stream->device)) return r;
  if (!stream->device) return MMSYSERR_ERROR;
  // A device chosen by number is found again by name: numbers move as
  // devices come and go.
  if (deviceId != WAVE_MAPPER) stream->pinnedName = stream->device->DeviceName();
  *handle = nextHandle++;
  Streams().emplace(*handle, std::move(stream));
  PostMessage(window, d == Direction::Input ? MM_WIM_OPEN : MM_WOM_OPEN, static_cast<WPARAM>(*handle), 0);
  return MMSYSERR_NOERROR;
}

MMRESULT Close(Direction d, AudioCall call, std::int32_t handle) {
  if (MMRESULT r = TakeFault(call)) return r;
  Stream* s = Find(handle, d);
  if (!s) return MMSYSERR_INVALHANDLE;
  {
    std::lock_guard<std::mutex> g(s->lock);
    if (s->HasQueued()) return WAVERR_STILLPLAYING;
  }
  s->device.reset();  // no device thread call for this stream after this
  const HWND window = s->window;
  Streams().erase(handle);
  PostMessage(window, d == Direction::Input ? MM_WIM_CLOSE : MM_WOM_CLOSE, static_cast<WPARAM>(handle), 0);
  return MMSYSERR_NOERROR;
}

MMRESULT CheckHeaderCall(Stream* s, const WAVEHDR* h, std::uint32_t size) {
  if (!s) return MMSYSERR_INVALHANDLE;
  if (!h || size != sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  return MMSYSERR_NOERROR;
}

// A header to prepare or queue points at its bytes, and they fit the
// device: devices move whole frames only (an input block's last bytes stay
// unused when its length is not a multiple of the frame).
MMRESULT CheckData(const Stream& s, const WAVEHDR& h) {
  if (!h.lpData && h.dwBufferLength > 0) return MMSYSERR_INVALPARAM;
  const bool fits = BlockFitsFrames(s.direction == Direction::Input, h.dwBufferLength, s.frameBytes);
  return fits ? MMSYSERR_NOERROR : MMSYSERR_INVALPARAM;
}

MMRESULT Prepare(Direction d, AudioCall call, std::int32_t handle, WAVEHDR* h, std::uint32_t size) {
  if (MMRESULT r = TakeFault(call)) return r;
  Stream* s = Find(handle, d);
  if (MMRESULT r = CheckHeaderCall(s, h, size)) return r;
  if (MMRESULT r = CheckData(*s, *h)) return r;
  std::lock_guard<std::mutex> g(s->lock);
  h->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT Unprepare(Direction d, AudioCall call, std::int32_t handle, WAVEHDR* h, std::uint32_t size) {
  if (MMRESULT r = TakeFault(call)) return r;
  Stream* s = Find(handle, d);
  if (MMRESULT r = CheckHeaderCall(s, h, size)) return r;
  std::lock_guard<std::mutex> g(s->lock);
  if (h->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  h->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT Queue(Direction d, AudioCall call, std::int32_t handle, WAVEHDR* h, std::uint32_t size) {
  if (MMRESULT r = TakeFault(call)) return r;
  Stream* s = Find(handle, d);
  if (MMRESULT r = CheckHeaderCall(s, h, size)) return r;
  if (MMRESULT r = CheckData(*s, *h)) return r;
  {
    std::lock_guard<std::mutex> g(s->lock);
    if (s->IsFailed()) return MMSYSERR_NODRIVER;
    if (!(h->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (h->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    s->Queue(h);
  }
  // While the stream recovers there may be no device: the next one renders it.
  if (s->device) s->device->Wake();
  return MMSYSERR_NOERROR;
}

MMRESULT Reset(Direction d, AudioCall call, std::int32_t handle) {
  if (MMRESULT r = TakeFault(call)) return r;
  Stream* s = Find(handle, d);
  if (!s) return MMSYSERR_INVALHANDLE;
  if (d == Direction::Input && s->device) s->device->Stop();
  {
    std::lock_guard<std::mutex> g(s->lock);
    s->GiveBackEverything();
  }
  if (d == Direction::Output && s->device) s->device->Flush();
  return MMSYSERR_NOERROR;
}

}  // namespace

// Out of line: the installed header asks no more than C++17 of a program.
std::uint32_t HeaderFlags(const WAVEHDR& header) {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(header.dwFlags))
      .load(std::memory_order_acquire);
}

std::size_t InputDeviceBufferBytes(const WAVEFORMATEX& format) {
  // A second rides out a GUI thread busy with a window or a slow handler; 8192
  // frames hold four of the largest periods a sound server hands over at once.
  const std::size_t frames = std::max<std::size_t>(format.nSamplesPerSec, 8192);
  return frames * std::max<std::size_t>(format.nBlockAlign, 1);
}

#ifdef _WIN32
// On Windows the system's service answers these names (audio_service_win.cpp)
// and hands the virtual device's calls on to ours, in platform::own.
namespace own {
#endif

MMRESULT waveInOpen(HWAVEIN* handle, std::uint32_t deviceId, const WAVEFORMATEX* format,
                    std::uintptr_t callback, std::uintptr_t, std::uint32_t flags) {
  return Open(Direction::Input, AudioCall::InOpen, handle, deviceId, format, callback, flags);
}

MMRESULT waveInStart(HWAVEIN handle) {
  if (MMRESULT r = TakeFault(AudioCall::InStart)) return r;
  Stream* s = Find(handle, Direction::Input);
  if (!s) return MMSYSERR_INVALHANDLE;
  {
    // Recording before the device starts: its first bytes may come before
    // Start returns.
    std::lock_guard<std::mutex> g(s->lock);
    if (s->IsFailed()) return MMSYSERR_NODRIVER;
    if (s->state == Stream::State::Recording) return MMSYSERR_NOERROR;
    // The device that serves after the recovery starts recording.
    if (s->IsRecovering()) {
      s->SetStateBeforeLoss(Stream::State::Recording);
      return MMSYSERR_NOERROR;
    }
    s->BeginRecording();
  }
  const MMRESULT r = s->device->Start();
  std::lock_guard<std::mutex> g(s->lock);
  if (r && s->state == Stream::State::Recording) s->state = Stream::State::Ready;
  return r ? r : s->IsFailed() ? MMSYSERR_NODRIVER : MMSYSERR_NOERROR;
}

MMRESULT waveInStop(HWAVEIN handle) {
  if (MMRESULT r = TakeFault(AudioCall::InStop)) return r;
  Stream* s = Find(handle, Direction::Input);
  if (!s) return MMSYSERR_INVALHANDLE;
  if (s->device) s->device->Stop();
  std::lock_guard<std::mutex> g(s->lock);
  s->EndRecording();
  return MMSYSERR_NOERROR;
}

MMRESULT waveInReset(HWAVEIN handle) { return Reset(Direction::Input, AudioCall::InReset, handle); }
MMRESULT waveInClose(HWAVEIN handle) { return Close(Direction::Input, AudioCall::InClose, handle); }

MMRESULT waveInPrepareHeader(HWAVEIN handle, WAVEHDR* header, std::uint32_t size) {
  return Prepare(Direction::Input, AudioCall::InPrepare, handle, header, size);
}
MMRESULT waveInUnprepareHeader(HWAVEIN handle, WAVEHDR* header, std::uint32_t size) {
  return Unprepare(Direction::Input, AudioCall::InUnprepare, handle, header, size);
}
MMRESULT waveInAddBuffer(HWAVEIN handle, WAVEHDR* header, std::uint32_t size) {
  return Queue(Direction::Input, AudioCall::InAddBuffer, handle, header, size);
}

MMRESULT waveOutOpen(HWAVEOUT* handle, std::uint32_t deviceId, const WAVEFORMATEX* format,
                     std::uintptr_t callback, std::uintptr_t, std::uint32_t flags) {
  return Open(Direction::Output, AudioCall::OutOpen, handle, deviceId, format, callback, flags);
}
MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size) {
  return Queue(Direction::Output, AudioCall::OutWrite, handle, header, size);
}
MMRESULT waveOutReset(HWAVEOUT handle) { return Reset(Direction::Output, AudioCall::OutReset, handle); }
MMRESULT waveOutClose(HWAVEOUT handle) { return Close(Direction::Output, AudioCall::OutClose, handle); }
MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size) {
  return Prepare(Direction::Output, AudioCall::OutPrepare, handle, header, size);
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size) {
  return Unprepare(Direction::Output, AudioCall::OutUnprepare, handle, header, size);
}

bool AudioDeviceFailed(std::int32_t handle, std::string* why) {
  auto it = Streams().find(handle);
  if (it == Streams().end()) return false;
  Stream& s = *it->second;
  std::lock_guard<std::mutex> g(s.lock);
  if (s.IsFailed() && why) *why = s.why;
  return s.IsFailed();
}

MMRESULT AudioSetRecoveryTime(std::int32_t handle, std::uint32_t milliseconds) {
  auto it = Streams().find(handle);
  if (it == Streams().end()) return MMSYSERR_INVALHANDLE;
  recovery::Prepare([](std::int32_t h) -> Stream* {
    auto found = Streams().find(h);
    return found == Streams().end() ? nullptr : found->second.get();
  });
  std::lock_guard<std::mutex> g(it->second->lock);
  it->second->recoveryMs = milliseconds;
  return MMSYSERR_NOERROR;
}

void AudioTryRecoveryNow() { recovery::TryNow(); }

std::string AudioServingDevice(std::int32_t handle) {
  auto it = Streams().find(handle);
  if (it == Streams().end() || !it->second->device) return {};
  {
    std::lock_guard<std::mutex> g(it->second->lock);
    if (it->second->IsRecovering() || it->second->IsFailed()) return {};
  }
  return it->second->device->DeviceName();
}

const char* AudioResultText(MMRESULT result) {
  switch (result) {
    case MMSYSERR_NOERROR: return "no error";
    case MMSYSERR_BADDEVICEID: return "no such device";
    case MMSYSERR_ALLOCATED: return "device already in use";
    case MMSYSERR_INVALHANDLE: return "invalid device handle";
    case MMSYSERR_NODRIVER: return "the sound device is gone";
    case MMSYSERR_NOMEM: return "out of memory";
    case MMSYSERR_INVALFLAG: return "invalid flag";
    case MMSYSERR_INVALPARAM: return "invalid parameter";
    case WAVERR_BADFORMAT: return "unsupported format";
    case WAVERR_STILLPLAYING: return "buffers are still queued";
    case WAVERR_UNPREPARED: return "header not prepared";
    default: return "the device refused";
  }
}

AudioDeviceList ListAudioDevices() {
  AudioDeviceList list;
  audio::Backend& b = audio::CurrentBackend();
  list.backend = b.Name();
  b.ListDevices(list);
  return list;
}

std::string AudioBackendName() { return audio::CurrentBackend().Name(); }

std::string AudioFallbackReason() {
  audio::CurrentBackend();
  return audio::FallbackReason();
}

#ifdef _WIN32
}  // namespace own
#endif

}  // namespace platform
