// The waveform service on Windows is the system's own (winmm). Each open
// device gets a handle of ours that is never used again, mapped to the
// system's handle, which Windows does reuse; the notifications are posted
// with our handle, so that a late one from a closed device never passes for
// one of the device open now. With ORVANTA_AUDIO=virtual the calls go to our
// own service and its virtual device instead (tests).
#include "audio_service.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "audio_faults.h"
#include "own_service_win.h"

// After ours: <windows.h> turns many of our names into macros.
#include <windows.h>
#include <mmsystem.h>
#include <mmddk.h>
#undef PostMessage

namespace platform {
namespace {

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

// Our handles for system devices; below this, a handle is our own service's.
constexpr std::int32_t kFirstSystemHandle = 0x40000000;

// Where a device's notifications go. Read by the system's callback thread;
// never changed after the open, freed once the close has succeeded.
struct Route {
  HWND window;
  std::int32_t handle;
};

// Runs on the system's device thread: it only posts.
void CALLBACK Notify(HANDLE, ::UINT msg, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
  const auto* route = reinterpret_cast<const Route*>(instance);
  if (!route || !route->window) return;
  const bool carriesHeader = msg == WIM_DATA || msg == WOM_DONE;
  PostMessage(route->window, msg, static_cast<WPARAM>(route->handle),
              carriesHeader ? static_cast<LPARAM>(param1) : 0);
}

struct SystemDevice {
  bool input;
  ::HWAVEIN in;
  ::HWAVEOUT out;
  Route* route;
};

// GUI thread only.
std::unordered_map<std::int32_t, SystemDevice>& Devices() {
  static auto* d = new std::unordered_map<std::int32_t, SystemDevice>;
  return *d;
}
std::int32_t nextHandle = kFirstSystemHandle;

bool UseSystemService() {
  const char* asked = std::getenv("ORVANTA_AUDIO");
  return !asked || !*asked || !std::strcmp(asked, "winmm");
}

bool IsSystemHandle(std::int32_t handle) { return handle >= kFirstSystemHandle; }

SystemDevice* Find(std::int32_t handle, bool input) {
  auto it = Devices().find(handle);
  return it == Devices().end() || it->second.input != input ? nullptr : &it->second;
}

::WAVEHDR* Native(WAVEHDR* h) { return reinterpret_cast<::WAVEHDR*>(h); }

// A destroyed window's devices let go of their headers at once (the reset
// gives every one back before it returns; the notifications go nowhere) and
// are closed, so that the headers may be freed as soon as DeallocateHWnd
// returns. A device that still refuses its close keeps its route: the system
// may call back for it.
void AbandonDevicesOf(HWND window) {
  for (auto it = Devices().begin(); it != Devices().end();) {
    SystemDevice& d = it->second;
    if (window == 0 || d.route->window != window) {
      ++it;
      continue;
    }
    const MMRESULT closed = d.input ? (::waveInReset(d.in), ::waveInClose(d.in))
                                    : (::waveOutReset(d.out), ::waveOutClose(d.out));
    if (closed == MMSYSERR_NOERROR) delete d.route;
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

  static const bool watching = (AddWindowDestroyObserver(AbandonDevicesOf), true);
  (void)watching;
  auto* route = new Route{window, nextHandle++};  // a number tried once is never used again
  const auto* f = reinterpret_cast<const ::WAVEFORMATEX*>(format);
  const auto notify = reinterpret_cast<DWORD_PTR>(&Notify);
  const auto instance = reinterpret_cast<DWORD_PTR>(route);
  SystemDevice device{input, nullptr, nullptr, route};
  const MMRESULT r = input ? ::waveInOpen(&device.in, deviceId, f, notify, instance, CALLBACK_FUNCTION)
                           : ::waveOutOpen(&device.out, deviceId, f, notify, instance, CALLBACK_FUNCTION);
  if (r != MMSYSERR_NOERROR) {
    delete route;
    return r;
  }
  Devices().emplace(route->handle, device);
  *handle = route->handle;
  return MMSYSERR_NOERROR;
}

MMRESULT Close(bool input, AudioCall call, std::int32_t handle) {
  if (MMRESULT r = TakeFault(call)) return r;
  SystemDevice* d = Find(handle, input);
  if (!d) return MMSYSERR_INVALHANDLE;
  const MMRESULT r = input ? ::waveInClose(d->in) : ::waveOutClose(d->out);
  if (r != MMSYSERR_NOERROR) return r;
  // The close notification has been posted: the system calls back no more.
  delete d->route;
  Devices().erase(handle);
  return MMSYSERR_NOERROR;
}

// The header calls: our checks, then the system's.
template <class Call>
MMRESULT HeaderCall(bool input, AudioCall call, std::int32_t handle, WAVEHDR* h, std::uint32_t size, Call&& forward) {
  if (MMRESULT r = TakeFault(call)) return r;
  SystemDevice* d = Find(handle, input);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (!h || size != sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  return forward(*d, Native(h));
}

template <class Call>
MMRESULT DeviceCall(bool input, AudioCall call, std::int32_t handle, Call&& forward) {
  if (MMRESULT r = TakeFault(call)) return r;
  SystemDevice* d = Find(handle, input);
  if (!d) return MMSYSERR_INVALHANDLE;
  return forward(*d);
}

std::string Utf8(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<std::size_t>(n - 1));
  return s;
}

// The device the system's default (WAVE_MAPPER) stands for, or -1.
long PreferredDevice(bool input) {
  DWORD id = 0, status = 0;
  const auto a = reinterpret_cast<DWORD_PTR>(&id), b = reinterpret_cast<DWORD_PTR>(&status);
  const MMRESULT r = input ? ::waveInMessage(reinterpret_cast<::HWAVEIN>(static_cast<UINT_PTR>(WAVE_MAPPER)), DRVM_MAPPER_PREFERRED_GET, a, b)
                           : ::waveOutMessage(reinterpret_cast<::HWAVEOUT>(static_cast<UINT_PTR>(WAVE_MAPPER)), DRVM_MAPPER_PREFERRED_GET, a, b);
  return r == MMSYSERR_NOERROR ? static_cast<long>(id) : -1;
}

void ListSystemDevices(AudioDeviceList& list) {
  list.backend = "winmm";
  const long preferredIn = PreferredDevice(true), preferredOut = PreferredDevice(false);
  for (::UINT i = 0, n = ::waveInGetNumDevs(); i < n; ++i) {
    WAVEINCAPSW caps{};
    if (::waveInGetDevCapsW(i, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
    list.inputs.push_back({Utf8(caps.szPname), {}, static_cast<long>(i) == preferredIn});
  }
  for (::UINT i = 0, n = ::waveOutGetNumDevs(); i < n; ++i) {
    WAVEOUTCAPSW caps{};
    if (::waveOutGetDevCapsW(i, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
    list.outputs.push_back({Utf8(caps.szPname), {}, static_cast<long>(i) == preferredOut});
  }
}

}  // namespace

MMRESULT waveInOpen(HWAVEIN* handle, std::uint32_t deviceId, const WAVEFORMATEX* format, std::uintptr_t callback,
                    std::uintptr_t instance, std::uint32_t flags) {
  if (!UseSystemService()) return own_waveInOpen(handle, deviceId, format, callback, instance, flags);
  return Open(true, AudioCall::InOpen, handle, deviceId, format, callback, flags);
}

MMRESULT waveInStart(HWAVEIN handle) {
  if (!IsSystemHandle(handle)) return own_waveInStart(handle);
  return DeviceCall(true, AudioCall::InStart, handle, [](SystemDevice& d) { return ::waveInStart(d.in); });
}

MMRESULT waveInStop(HWAVEIN handle) {
  if (!IsSystemHandle(handle)) return own_waveInStop(handle);
  return DeviceCall(true, AudioCall::InStop, handle, [](SystemDevice& d) { return ::waveInStop(d.in); });
}

MMRESULT waveInReset(HWAVEIN handle) {
  if (!IsSystemHandle(handle)) return own_waveInReset(handle);
  return DeviceCall(true, AudioCall::InReset, handle, [](SystemDevice& d) { return ::waveInReset(d.in); });
}

MMRESULT waveInClose(HWAVEIN handle) {
  if (!IsSystemHandle(handle)) return own_waveInClose(handle);
  return Close(true, AudioCall::InClose, handle);
}

MMRESULT waveInPrepareHeader(HWAVEIN handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own_waveInPrepareHeader(handle, header, size);
  return HeaderCall(true, AudioCall::InPrepare, handle, header, size, [](SystemDevice& d, ::WAVEHDR* h) {
    return ::waveInPrepareHeader(d.in, h, sizeof(::WAVEHDR));
  });
}

MMRESULT waveInUnprepareHeader(HWAVEIN handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own_waveInUnprepareHeader(handle, header, size);
  return HeaderCall(true, AudioCall::InUnprepare, handle, header, size, [](SystemDevice& d, ::WAVEHDR* h) {
    return ::waveInUnprepareHeader(d.in, h, sizeof(::WAVEHDR));
  });
}

MMRESULT waveInAddBuffer(HWAVEIN handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own_waveInAddBuffer(handle, header, size);
  return HeaderCall(true, AudioCall::InAddBuffer, handle, header, size, [](SystemDevice& d, ::WAVEHDR* h) {
    return ::waveInAddBuffer(d.in, h, sizeof(::WAVEHDR));
  });
}

MMRESULT waveOutOpen(HWAVEOUT* handle, std::uint32_t deviceId, const WAVEFORMATEX* format, std::uintptr_t callback,
                     std::uintptr_t instance, std::uint32_t flags) {
  if (!UseSystemService()) return own_waveOutOpen(handle, deviceId, format, callback, instance, flags);
  return Open(false, AudioCall::OutOpen, handle, deviceId, format, callback, flags);
}

MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own_waveOutWrite(handle, header, size);
  return HeaderCall(false, AudioCall::OutWrite, handle, header, size, [](SystemDevice& d, ::WAVEHDR* h) {
    return ::waveOutWrite(d.out, h, sizeof(::WAVEHDR));
  });
}

MMRESULT waveOutReset(HWAVEOUT handle) {
  if (!IsSystemHandle(handle)) return own_waveOutReset(handle);
  return DeviceCall(false, AudioCall::OutReset, handle, [](SystemDevice& d) { return ::waveOutReset(d.out); });
}

MMRESULT waveOutClose(HWAVEOUT handle) {
  if (!IsSystemHandle(handle)) return own_waveOutClose(handle);
  return Close(false, AudioCall::OutClose, handle);
}

MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own_waveOutPrepareHeader(handle, header, size);
  return HeaderCall(false, AudioCall::OutPrepare, handle, header, size, [](SystemDevice& d, ::WAVEHDR* h) {
    return ::waveOutPrepareHeader(d.out, h, sizeof(::WAVEHDR));
  });
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own_waveOutUnprepareHeader(handle, header, size);
  return HeaderCall(false, AudioCall::OutUnprepare, handle, header, size, [](SystemDevice& d, ::WAVEHDR* h) {
    return ::waveOutUnprepareHeader(d.out, h, sizeof(::WAVEHDR));
  });
}

bool AudioDeviceFailed(std::int32_t handle, std::string* why) {
  // The system's service tells of no failure: its calls refuse instead.
  return IsSystemHandle(handle) ? false : own_AudioDeviceFailed(handle, why);
}

const char* AudioResultText(MMRESULT result) { return own_AudioResultText(result); }

AudioDeviceList ListAudioDevices() {
  if (!UseSystemService()) return own_ListAudioDevices();
  AudioDeviceList list;
  ListSystemDevices(list);
  return list;
}

std::string AudioBackendName() { return UseSystemService() ? "winmm" : own_AudioBackendName(); }

}  // namespace platform
