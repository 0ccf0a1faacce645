// The waveform service on Windows is the system's own (winmm). Each open
// device gets a handle of ours that is never used again, mapped to the
// system's handle, which Windows does reuse; the notifications are posted
// with our handle, so that a late one from a closed device never passes for
// one of the device open now. The system never sees the caller's headers:
// it gets shadows of the service's own (system_device_win.h), and its
// callback only posts; everything else happens on the GUI thread. Loss and
// underruns, of which the system's service says nothing, are estimated from
// the clock (loss_by_clock.h) and told as our own service tells them. With
// ORVANTA_AUDIO=virtual the calls go to our own service and its virtual
// device instead (tests).
#include "audio_service.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "audio_faults.h"
#include "audio_format.h"
#include "diagnostics.h"
#include "own_service_win.h"
#include "system_device_names_win.h"
#include "system_device_win.h"

#include <mmreg.h>


namespace platform {
namespace {

using system_device::Device;
using system_device::Route;
using system_device::Shadow;
using system_device::AnyHeld;
using system_device::Held;
using system_device::NowUsec;
using system_device::TakeBack;

// Our header's records are the system's, field for field, on both widths.
static_assert(sizeof(platform::WAVEHDR) == sizeof(::WAVEHDR));
static_assert(offsetof(platform::WAVEHDR, lpData) == offsetof(::WAVEHDR, lpData));
static_assert(offsetof(platform::WAVEHDR, dwBufferLength) == offsetof(::WAVEHDR, dwBufferLength));
static_assert(offsetof(platform::WAVEHDR, dwBytesRecorded) == offsetof(::WAVEHDR, dwBytesRecorded));
static_assert(offsetof(platform::WAVEHDR, dwUser) == offsetof(::WAVEHDR, dwUser));
static_assert(offsetof(platform::WAVEHDR, dwFlags) == offsetof(::WAVEHDR, dwFlags));
static_assert(offsetof(platform::WAVEHDR, dwLoops) == offsetof(::WAVEHDR, dwLoops));
static_assert(offsetof(platform::WAVEHDR, lpNext) == offsetof(::WAVEHDR, lpNext));
static_assert(offsetof(platform::WAVEHDR, reserved) == offsetof(::WAVEHDR, reserved));
static_assert(sizeof(platform::WAVEFORMATEX) == sizeof(::WAVEFORMATEX));
static_assert(offsetof(platform::WAVEFORMATEX, nAvgBytesPerSec) == offsetof(::WAVEFORMATEX, nAvgBytesPerSec));
static_assert(offsetof(platform::WAVEFORMATEX, cbSize) == offsetof(::WAVEFORMATEX, cbSize));
static_assert(sizeof(platform::WAVEFORMATEXTENSIBLE) == sizeof(::WAVEFORMATEXTENSIBLE));
static_assert(offsetof(platform::WAVEFORMATEXTENSIBLE, Samples) == offsetof(::WAVEFORMATEXTENSIBLE, Samples));
static_assert(offsetof(platform::WAVEFORMATEXTENSIBLE, dwChannelMask) ==
              offsetof(::WAVEFORMATEXTENSIBLE, dwChannelMask));
static_assert(offsetof(platform::WAVEFORMATEXTENSIBLE, SubFormat) == offsetof(::WAVEFORMATEXTENSIBLE, SubFormat));

// Our handles for system devices; below this, a handle is our own service's.
constexpr std::int32_t kFirstSystemHandle = 0x40000000;

// Runs on the system's device thread. It posts and does nothing else: no
// lock, no header, no user code (those run on the GUI thread, in Relay).
void CALLBACK Notify(HANDLE, ::UINT msg, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
  const auto* route = reinterpret_cast<const Route*>(instance);
  if (!route) return;
  const bool carriesHeader = msg == WIM_DATA || msg == WOM_DONE;
  ::PostMessageW(route->relay, msg, static_cast<::WPARAM>(route->handle),
                 carriesHeader ? static_cast<::LPARAM>(param1) : 0);
}

// GUI thread only.
std::unordered_map<std::int32_t, std::unique_ptr<Device>>& Devices() {
  static auto* d = new std::unordered_map<std::int32_t, std::unique_ptr<Device>>;
  return *d;
}
std::int32_t nextHandle = kFirstSystemHandle;

bool UseSystemService() {
  const char* asked = std::getenv("ORVANTA_AUDIO");
  return !asked || !*asked || !std::strcmp(asked, "winmm");
}

bool IsSystemHandle(std::int32_t handle) { return handle >= kFirstSystemHandle; }

Device* Find(std::int32_t handle, bool input) {
  auto it = Devices().find(handle);
  return it == Devices().end() || it->second->closed || it->second->input != input ? nullptr : it->second.get();
}

// When the system posted the notification being handled: a handler that
// kept the GUI thread busy makes it late, not the device.
std::uint64_t PostedAtUsec() {
  const std::uint64_t now = NowUsec();
  const DWORD age = ::GetTickCount() - static_cast<DWORD>(::GetMessageTime());
  return age < 60000 && now > std::uint64_t{age} * 1000 ? now - std::uint64_t{age} * 1000 : now;
}

// What the clock says an input lost before the buffer given back now; told
// before it, as our own service tells a loss before the next buffer.
void TellLoss(Device& d, WPARAM handle, std::uint32_t recorded) {
  if (!d.recording) return;
  const std::uint64_t lost = d.loss.Returned(recorded, PostedAtUsec());
  if (lost <= d.lostTold) return;
  d.lostTold = lost;
  SendMessage(d.window, MM_WIM_OVERRUN, handle, static_cast<LPARAM>(lost));
}

// The notifications come here first, in the order the system posted them:
// the caller's header is brought up to date, then the caller's window hears
// of it, naming the caller's header.
void Relay(TMessage& m) {
  auto it = Devices().find(static_cast<std::int32_t>(m.WParam));
  // Abandoned with its window: nothing of the caller's may be touched now.
  if (it == Devices().end()) return;
  Device& d = *it->second;
  LPARAM header = 0;
  if (m.Msg == WIM_DATA || m.Msg == WOM_DONE) {
    auto s = d.shadows.find(reinterpret_cast<const ::WAVEHDR*>(m.LParam));
    if (s == d.shadows.end()) return;
    Shadow& shadow = *s->second;
    header = reinterpret_cast<LPARAM>(shadow.caller);
    if (shadow.notices > 0) --shadow.notices;
    // One queued again since (after a reset) is the system's again: this
    // notification is old news, and the caller still sees it queued.
    if (shadow.prepared && !Held(shadow)) {
      const std::uint32_t recorded = TakeBack(shadow, d.input, true);
      if (d.input) TellLoss(d, m.WParam, recorded);
    }
    if (!d.input && !AnyHeld(d)) d.gaps.Played(PostedAtUsec());  // the last block written is done
    if (!shadow.prepared && shadow.notices <= 0) d.shadows.erase(s);  // this was the last word on it
  }
  const HWND window = d.window;
  if ((m.Msg == WIM_CLOSE || m.Msg == WOM_CLOSE) && d.closed) Devices().erase(it);  // its last word
  SendMessage(window, m.Msg, m.WParam, header);
}

::HWND RelayWindow() {
  static const HWND relay = AllocateHWnd([](TMessage& m) {
    if (m.Msg >= MM_WOM_OPEN && m.Msg <= MM_WIM_DATA) Relay(m);
  });
  return reinterpret_cast<::HWND>(relay);
}

// One line for each device that keeps them.
void TellLeak(const Device& d) {
  std::size_t bytes = 0;
  for (const auto& [native, shadow] : d.shadows) bytes += shadow->capacity;
  ReportError(std::string("the system refused to let go of a sound ") + (d.input ? "input" : "output") +
              " device; its " + std::to_string(d.shadows.size()) + " buffers (" + std::to_string(bytes) +
              " bytes) are left to it, never freed");
}

// A destroyed window's devices let go of their headers at once (the reset
// gives every one back before it returns; the notifications go nowhere) and
// are closed, so that the caller may free its headers as soon as
// DeallocateHWnd returns. The system only ever held our shadows of them: one
// that refuses its reset or close keeps those, and its route, for good.
// The fault-injecting tests may refuse in the system's place.
void AbandonDevicesOf(HWND window) {
  for (auto it = Devices().begin(); it != Devices().end();) {
    Device& d = *it->second;
    if (window == 0 || d.window != window) {
      ++it;
      continue;
    }
    if (!d.closed) {
      if (!TakeFault(d.input ? AudioCall::InReset : AudioCall::OutReset))
        (void)(d.input ? ::waveInReset(d.in) : ::waveOutReset(d.out));
      MMRESULT closed = TakeFault(d.input ? AudioCall::InClose : AudioCall::OutClose);
      if (!closed) closed = d.input ? ::waveInClose(d.in) : ::waveOutClose(d.out);
      if (closed != MMSYSERR_NOERROR) {
        TellLeak(d);
        (void)it->second.release();
        it = Devices().erase(it);
        continue;
      }
      delete d.route;
    }
    it = Devices().erase(it);
  }
}

MMRESULT Open(bool input, AudioCall call, std::int32_t* handle, std::uint32_t deviceId, const WAVEFORMATEX* format,
              std::uintptr_t callback, std::uint32_t flags) {
  if (MMRESULT r = TakeFault(call)) return r;
  if (!handle || !format) return MMSYSERR_INVALPARAM;
  if (flags != 0 && flags != CALLBACK_WINDOW) return MMSYSERR_INVALFLAG;
  const HWND window = flags == CALLBACK_WINDOW ? static_cast<HWND>(callback) : 0;
  if (flags == CALLBACK_WINDOW && !IsWindow(window)) return MMSYSERR_INVALPARAM;

  // A format beyond 8 and 16 bits in one or two channels comes in the
  // extensible record. The system would convert one it cannot play to 16
  // or 8 bits without a word: asked for direct access, it refuses instead.
  // The plain formats keep the conversions the system makes for them (a
  // device that only takes 48 kHz still records 11025 Hz).
  const bool extensible = format->wFormatTag == WAVE_FORMAT_EXTENSIBLE;
  if (extensible) {
    if (const std::string why = FormatRefusal(*format); !why.empty()) {
      ReportError("cannot open a sound " + std::string(input ? "input" : "output") + " in " + why);
      return WAVERR_BADFORMAT;
    }
  }
  static const bool watching = (AddWindowDestroyObserver(AbandonDevicesOf), true);
  (void)watching;
  const ::HWND relay = RelayWindow();
  if (!relay) return MMSYSERR_NOMEM;
  auto device = std::make_unique<Device>(input, *format);
  device->window = window;
  device->deviceId = deviceId;
  device->route = new Route{relay, nextHandle++};  // a number tried once is never used again
  const auto* f = reinterpret_cast<const ::WAVEFORMATEX*>(format);
  const auto notify = reinterpret_cast<DWORD_PTR>(&Notify);
  const auto instance = reinterpret_cast<DWORD_PTR>(device->route);
  const DWORD openFlags = CALLBACK_FUNCTION | (extensible ? WAVE_FORMAT_DIRECT : 0);
  const MMRESULT r = input ? ::waveInOpen(&device->in, deviceId, f, notify, instance, openFlags)
                           : ::waveOutOpen(&device->out, deviceId, f, notify, instance, openFlags);
  if (r != MMSYSERR_NOERROR) {
    delete device->route;
    if (r == WAVERR_BADFORMAT)
      ReportError("the system's sound " + std::string(input ? "input" : "output") + " refused " + FormatName(*format));
    return r;
  }
  *handle = device->route->handle;
  Devices().emplace(*handle, std::move(device));
  return MMSYSERR_NOERROR;
}

MMRESULT Close(bool input, AudioCall call, std::int32_t handle) {
  if (MMRESULT r = TakeFault(call)) return r;
  Device* d = Find(handle, input);
  if (!d) return MMSYSERR_INVALHANDLE;
  const MMRESULT r = input ? ::waveInClose(d->in) : ::waveOutClose(d->out);
  if (r != MMSYSERR_NOERROR) return r;
  // The close notification has been posted: the system calls back no more,
  // and the caller may free its headers. What is still on the way names
  // them once more, and writes them no more.
  delete d->route;
  d->route = nullptr;
  d->closed = true;
  d->prepared.clear();
  for (auto it = d->shadows.begin(); it != d->shadows.end();) {
    it->second->prepared = false;
    it = it->second->notices > 0 ? std::next(it) : d->shadows.erase(it);
  }
  return MMSYSERR_NOERROR;
}

// The header calls: our checks, then the system's on the header's shadow.
template <class Call>
MMRESULT HeaderCall(bool input, AudioCall call, std::int32_t handle, WAVEHDR* h, std::uint32_t size, Call&& forward) {
  if (MMRESULT r = TakeFault(call)) return r;
  Device* d = Find(handle, input);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (!h || size != sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  return forward(*d, h);
}

template <class Call>
MMRESULT DeviceCall(bool input, AudioCall call, std::int32_t handle, Call&& forward) {
  if (MMRESULT r = TakeFault(call)) return r;
  Device* d = Find(handle, input);
  if (!d) return MMSYSERR_INVALHANDLE;
  return forward(*d);
}

// Recording starts and stops: what the clock says should have come is
// counted from the start.
MMRESULT Start(Device& d) {
  const MMRESULT r = ::waveInStart(d.in);
  if (r == MMSYSERR_NOERROR && !d.recording) {
    d.recording = true;
    d.loss.Start(NowUsec());
  }
  return r;
}

MMRESULT Stop(Device& d) {
  const MMRESULT r = ::waveInStop(d.in);
  if (r == MMSYSERR_NOERROR) {
    d.recording = false;
    d.loss.Stop();
  }
  return r;
}

}  // namespace

MMRESULT waveInOpen(HWAVEIN* handle, std::uint32_t deviceId, const WAVEFORMATEX* format, std::uintptr_t callback,
                    std::uintptr_t instance, std::uint32_t flags) {
  if (!UseSystemService()) return own::waveInOpen(handle, deviceId, format, callback, instance, flags);
  return Open(true, AudioCall::InOpen, handle, deviceId, format, callback, flags);
}

MMRESULT waveInStart(HWAVEIN handle) {
  if (!IsSystemHandle(handle)) return own::waveInStart(handle);
  return DeviceCall(true, AudioCall::InStart, handle, Start);
}

MMRESULT waveInStop(HWAVEIN handle) {
  if (!IsSystemHandle(handle)) return own::waveInStop(handle);
  return DeviceCall(true, AudioCall::InStop, handle, Stop);
}

MMRESULT waveInReset(HWAVEIN handle) {
  if (!IsSystemHandle(handle)) return own::waveInReset(handle);
  return DeviceCall(true, AudioCall::InReset, handle, system_device::Reset);
}

MMRESULT waveInClose(HWAVEIN handle) {
  if (!IsSystemHandle(handle)) return own::waveInClose(handle);
  return Close(true, AudioCall::InClose, handle);
}

MMRESULT waveInPrepareHeader(HWAVEIN handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own::waveInPrepareHeader(handle, header, size);
  return HeaderCall(true, AudioCall::InPrepare, handle, header, size, system_device::Prepare);
}

MMRESULT waveInUnprepareHeader(HWAVEIN handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own::waveInUnprepareHeader(handle, header, size);
  return HeaderCall(true, AudioCall::InUnprepare, handle, header, size, system_device::Unprepare);
}

MMRESULT waveInAddBuffer(HWAVEIN handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own::waveInAddBuffer(handle, header, size);
  return HeaderCall(true, AudioCall::InAddBuffer, handle, header, size, system_device::Queue);
}

MMRESULT waveOutOpen(HWAVEOUT* handle, std::uint32_t deviceId, const WAVEFORMATEX* format, std::uintptr_t callback,
                     std::uintptr_t instance, std::uint32_t flags) {
  if (!UseSystemService()) return own::waveOutOpen(handle, deviceId, format, callback, instance, flags);
  return Open(false, AudioCall::OutOpen, handle, deviceId, format, callback, flags);
}

MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own::waveOutWrite(handle, header, size);
  return HeaderCall(false, AudioCall::OutWrite, handle, header, size, system_device::Queue);
}

MMRESULT waveOutReset(HWAVEOUT handle) {
  if (!IsSystemHandle(handle)) return own::waveOutReset(handle);
  return DeviceCall(false, AudioCall::OutReset, handle, system_device::Reset);
}

MMRESULT waveOutClose(HWAVEOUT handle) {
  if (!IsSystemHandle(handle)) return own::waveOutClose(handle);
  return Close(false, AudioCall::OutClose, handle);
}

MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own::waveOutPrepareHeader(handle, header, size);
  return HeaderCall(false, AudioCall::OutPrepare, handle, header, size, system_device::Prepare);
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own::waveOutUnprepareHeader(handle, header, size);
  return HeaderCall(false, AudioCall::OutUnprepare, handle, header, size, system_device::Unprepare);
}

bool AudioDeviceFailed(std::int32_t handle, std::string* why) {
  // The system's service tells of no failure: its calls refuse instead.
  return IsSystemHandle(handle) ? false : own::AudioDeviceFailed(handle, why);
}

const char* AudioResultText(MMRESULT result) { return own::AudioResultText(result); }

// The system's service neither tells of a lost device nor opens one again.
MMRESULT AudioSetRecoveryTime(std::int32_t handle, std::uint32_t milliseconds) {
  return IsSystemHandle(handle) ? MMSYSERR_NOTSUPPORTED : own::AudioSetRecoveryTime(handle, milliseconds);
}
void AudioTryRecoveryNow() { own::AudioTryRecoveryNow(); }

std::string AudioServingDevice(std::int32_t handle) {
  if (!IsSystemHandle(handle)) return own::AudioServingDevice(handle);
  auto it = Devices().find(handle);
  if (it == Devices().end() || it->second->closed) return {};
  const AudioDeviceList list = ListAudioDevices();
  const auto& devices = it->second->input ? list.inputs : list.outputs;
  for (std::size_t k = 0; k < devices.size(); ++k)
    if (it->second->deviceId == WAVE_MAPPER ? devices[k].isDefault : k == it->second->deviceId) return devices[k].name;
  return {};
}

AudioDeviceList ListAudioDevices() {
  if (!UseSystemService()) return own::ListAudioDevices();
  AudioDeviceList list;
  ListSystemDevices(list);
  return list;
}

std::string AudioBackendName() { return UseSystemService() ? "winmm" : own::AudioBackendName(); }
std::string AudioFallbackReason() { return UseSystemService() ? std::string() : own::AudioFallbackReason(); }

}  // namespace platform
