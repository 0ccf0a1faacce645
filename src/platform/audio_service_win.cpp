// The waveform service on Windows is the system's own (winmm). Each open
// device gets a handle of ours that is never used again, mapped to the
// system's handle, which Windows does reuse; the notifications are posted
// with our handle, so that a late one from a closed device never passes for
// one of the device open now. The system never sees the caller's headers:
// it gets shadows of the service's own (see Shadow), and its callback only
// posts; everything else happens on the GUI thread. With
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
#include "diagnostics.h"
#include "own_service_win.h"
#include "utf8_win.h"

// After ours: <windows.h> turns many of our names into macros.
#include <windows.h>
#include <mmsystem.h>
#include <mmddk.h>
#undef PostMessage
#undef SendMessage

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

// What the system's callback needs: where to post, and the device's handle.
// Read by the system's callback thread; never changed after the open, freed
// once the close has succeeded, and never when the system refused it.
struct Route {
  ::HWND relay;
  std::int32_t handle;
};

// Runs on the system's device thread. It posts and does nothing else: no
// lock, no header, no user code (those run on the GUI thread, in Relay).
void CALLBACK Notify(HANDLE, ::UINT msg, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
  const auto* route = reinterpret_cast<const Route*>(instance);
  if (!route) return;
  const bool carriesHeader = msg == WIM_DATA || msg == WOM_DONE;
  ::PostMessageW(route->relay, msg, static_cast<::WPARAM>(route->handle),
                 carriesHeader ? static_cast<::LPARAM>(param1) : 0);
}

// What the system holds in place of a caller's header: a header and block of
// the service's own. Whatever the system does with them, and for as long as
// it does (a device that refuses its reset or close keeps them), the caller's
// memory is never touched. The bytes cross over on the GUI thread: into the
// block as a header is written, out of it as the header comes back.
struct Shadow {
  ::WAVEHDR native{};
  WAVEHDR* caller = nullptr;
  std::unique_ptr<char[]> block;
  std::uint32_t capacity = 0;
  bool prepared = true;  // false once unprepared (or closed): the caller's header is no longer ours to write
  int notices = 0;       // notifications of it on their way to Relay
};

// Whether the system holds the shadow now; the flags it sets last as it gives
// one back, after the bytes.
bool Held(const Shadow& s) {
  return std::atomic_ref<DWORD>(const_cast<DWORD&>(s.native.dwFlags)).load(std::memory_order_acquire) & WHDR_INQUEUE;
}

struct SystemDevice {
  bool input = false;
  ::HWAVEIN in = nullptr;
  ::HWAVEOUT out = nullptr;
  HWND window = 0;  // where the notifications go
  Route* route = nullptr;
  bool closed = false;  // its last notifications may still be on the way
  std::unordered_map<WAVEHDR*, Shadow*> prepared;  // by the caller's header
  std::unordered_map<const ::WAVEHDR*, std::unique_ptr<Shadow>> shadows;  // by what the system names
};

// GUI thread only.
std::unordered_map<std::int32_t, std::unique_ptr<SystemDevice>>& Devices() {
  static auto* d = new std::unordered_map<std::int32_t, std::unique_ptr<SystemDevice>>;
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
  return it == Devices().end() || it->second->closed || it->second->input != input ? nullptr : it->second.get();
}

constexpr std::uint32_t kStateFlags = WHDR_DONE | WHDR_PREPARED | WHDR_INQUEUE;
constexpr std::uint32_t kLoopFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;

// The caller reads its header's flags through HeaderFlags.
void SetFlags(WAVEHDR& c, std::uint32_t clear, std::uint32_t set) {
  std::atomic_ref<std::uint32_t>(c.dwFlags).store((c.dwFlags & ~clear) | set, std::memory_order_release);
}

// A shadow the system does not hold: the caller's header takes its state
// and, for a recording given back and not yet taken, its bytes.
void TakeBack(const Shadow& s, bool input, bool withData) {
  WAVEHDR& c = *s.caller;
  const std::uint32_t state = s.native.dwFlags;
  if (withData && input && (state & WHDR_DONE)) {
    const std::uint32_t n =
        std::min({static_cast<std::uint32_t>(s.native.dwBytesRecorded), s.capacity, c.dwBufferLength});
    if (n && c.lpData) std::memcpy(c.lpData, s.block.get(), n);
    c.dwBytesRecorded = n;
  }
  SetFlags(c, kStateFlags, state & kStateFlags);
}

MMRESULT NativePrepare(const SystemDevice& d, ::WAVEHDR* h) {
  return d.input ? ::waveInPrepareHeader(d.in, h, sizeof(::WAVEHDR)) : ::waveOutPrepareHeader(d.out, h, sizeof(::WAVEHDR));
}
MMRESULT NativeUnprepare(const SystemDevice& d, ::WAVEHDR* h) {
  return d.input ? ::waveInUnprepareHeader(d.in, h, sizeof(::WAVEHDR))
                 : ::waveOutUnprepareHeader(d.out, h, sizeof(::WAVEHDR));
}

// A block of the shadow's own for `size` bytes; false when memory ran out.
bool GiveBlock(Shadow& s, std::uint32_t size) {
  s.block.reset(new (std::nothrow) char[size ? size : 1]);
  s.capacity = s.block ? size : 0;
  s.native.lpData = s.block.get();
  s.native.dwBufferLength = s.capacity;
  return s.block != nullptr;
}

// The notifications come here first, in the order the system posted them:
// the caller's header is brought up to date, then the caller's window hears
// of it, naming the caller's header.
void Relay(TMessage& m) {
  auto it = Devices().find(static_cast<std::int32_t>(m.WParam));
  // Abandoned with its window: nothing of the caller's may be touched now.
  if (it == Devices().end()) return;
  SystemDevice& d = *it->second;
  LPARAM header = 0;
  if (m.Msg == WIM_DATA || m.Msg == WOM_DONE) {
    auto s = d.shadows.find(reinterpret_cast<const ::WAVEHDR*>(m.LParam));
    if (s == d.shadows.end()) return;
    Shadow& shadow = *s->second;
    header = reinterpret_cast<LPARAM>(shadow.caller);
    if (shadow.notices > 0) --shadow.notices;
    // One queued again since (after a reset) is the system's again: this
    // notification is old news, and the caller still sees it queued.
    if (shadow.prepared && !Held(shadow)) TakeBack(shadow, d.input, true);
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
void TellLeak(const SystemDevice& d) {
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
    SystemDevice& d = *it->second;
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

  static const bool watching = (AddWindowDestroyObserver(AbandonDevicesOf), true);
  (void)watching;
  const ::HWND relay = RelayWindow();
  if (!relay) return MMSYSERR_NOMEM;
  auto device = std::make_unique<SystemDevice>();
  device->input = input;
  device->window = window;
  device->route = new Route{relay, nextHandle++};  // a number tried once is never used again
  const auto* f = reinterpret_cast<const ::WAVEFORMATEX*>(format);
  const auto notify = reinterpret_cast<DWORD_PTR>(&Notify);
  const auto instance = reinterpret_cast<DWORD_PTR>(device->route);
  const MMRESULT r = input ? ::waveInOpen(&device->in, deviceId, f, notify, instance, CALLBACK_FUNCTION)
                           : ::waveOutOpen(&device->out, deviceId, f, notify, instance, CALLBACK_FUNCTION);
  if (r != MMSYSERR_NOERROR) {
    delete device->route;
    return r;
  }
  *handle = device->route->handle;
  Devices().emplace(*handle, std::move(device));
  return MMSYSERR_NOERROR;
}

MMRESULT Close(bool input, AudioCall call, std::int32_t handle) {
  if (MMRESULT r = TakeFault(call)) return r;
  SystemDevice* d = Find(handle, input);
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
  SystemDevice* d = Find(handle, input);
  if (!d) return MMSYSERR_INVALHANDLE;
  if (!h || size != sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  return forward(*d, h);
}

template <class Call>
MMRESULT DeviceCall(bool input, AudioCall call, std::int32_t handle, Call&& forward) {
  if (MMRESULT r = TakeFault(call)) return r;
  SystemDevice* d = Find(handle, input);
  if (!d) return MMSYSERR_INVALHANDLE;
  return forward(*d);
}

MMRESULT Prepare(SystemDevice& d, WAVEHDR* h) {
  if (auto it = d.prepared.find(h); it != d.prepared.end()) {
    return NativePrepare(d, &it->second->native);  // the system says what a second prepare means
  }
  auto shadow = std::make_unique<Shadow>();
  shadow->caller = h;
  if (!GiveBlock(*shadow, h->dwBufferLength)) return MMSYSERR_NOMEM;
  if (const MMRESULT r = NativePrepare(d, &shadow->native)) return r;
  SetFlags(*h, WHDR_DONE | WHDR_INQUEUE, WHDR_PREPARED);
  d.prepared.emplace(h, shadow.get());
  const ::WAVEHDR* key = &shadow->native;
  d.shadows.emplace(key, std::move(shadow));
  return MMSYSERR_NOERROR;
}

MMRESULT Unprepare(SystemDevice& d, WAVEHDR* h) {
  auto it = d.prepared.find(h);
  if (it == d.prepared.end()) {
    SetFlags(*h, WHDR_PREPARED, 0);  // never prepared here: nothing to let go of
    return MMSYSERR_NOERROR;
  }
  Shadow& s = *it->second;
  if (const MMRESULT r = NativeUnprepare(d, &s.native)) return r;
  TakeBack(s, d.input, s.notices > 0);
  d.prepared.erase(it);
  s.prepared = false;
  if (s.notices <= 0) d.shadows.erase(&s.native);  // else its notification still names it once
  return MMSYSERR_NOERROR;
}

// Queues a prepared header's shadow; for output, with the caller's bytes.
MMRESULT Queue(SystemDevice& d, WAVEHDR* h) {
  auto it = d.prepared.find(h);
  if (it == d.prepared.end()) return WAVERR_UNPREPARED;
  Shadow& s = *it->second;
  if (Held(s)) return WAVERR_STILLPLAYING;  // not a byte of it may change now
  MMRESULT r;
  if (d.input) {
    s.native.dwBufferLength = std::min(h->dwBufferLength, s.capacity);
    r = ::waveInAddBuffer(d.in, &s.native, sizeof(::WAVEHDR));
  } else {
    if (h->dwBufferLength > s.capacity) {  // grown since its prepare: a larger block, prepared anew
      if ((r = NativeUnprepare(d, &s.native))) return r;
      const bool given = GiveBlock(s, h->dwBufferLength);
      if ((r = given ? NativePrepare(d, &s.native) : MMSYSERR_NOMEM)) {
        d.prepared.erase(it);
        SetFlags(*h, WHDR_PREPARED, 0);
        d.shadows.erase(&s.native);
        return r;
      }
    }
    if (h->dwBufferLength && h->lpData) std::memcpy(s.block.get(), h->lpData, h->dwBufferLength);
    s.native.dwBufferLength = h->dwBufferLength;
    s.native.dwLoops = h->dwLoops;
    s.native.dwFlags = (s.native.dwFlags & ~kLoopFlags) | (h->dwFlags & kLoopFlags);
    r = ::waveOutWrite(d.out, &s.native, sizeof(::WAVEHDR));
  }
  if (r != MMSYSERR_NOERROR) return r;
  ++s.notices;
  SetFlags(*h, WHDR_DONE, WHDR_INQUEUE);
  return r;
}

// A reset gives every header back before it returns: the caller sees them
// back at once, as from our own service; their notifications follow.
MMRESULT Reset(SystemDevice& d) {
  const MMRESULT r = d.input ? ::waveInReset(d.in) : ::waveOutReset(d.out);
  if (r != MMSYSERR_NOERROR) return r;
  for (const auto& [caller, shadow] : d.prepared)
    if (shadow->notices > 0 && !Held(*shadow)) TakeBack(*shadow, d.input, true);
  return r;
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
    list.inputs.push_back({Utf8FromWide(caps.szPname), {}, static_cast<long>(i) == preferredIn});
  }
  for (::UINT i = 0, n = ::waveOutGetNumDevs(); i < n; ++i) {
    WAVEOUTCAPSW caps{};
    if (::waveOutGetDevCapsW(i, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
    list.outputs.push_back({Utf8FromWide(caps.szPname), {}, static_cast<long>(i) == preferredOut});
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
  return DeviceCall(true, AudioCall::InReset, handle, Reset);
}

MMRESULT waveInClose(HWAVEIN handle) {
  if (!IsSystemHandle(handle)) return own_waveInClose(handle);
  return Close(true, AudioCall::InClose, handle);
}

MMRESULT waveInPrepareHeader(HWAVEIN handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own_waveInPrepareHeader(handle, header, size);
  return HeaderCall(true, AudioCall::InPrepare, handle, header, size, Prepare);
}

MMRESULT waveInUnprepareHeader(HWAVEIN handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own_waveInUnprepareHeader(handle, header, size);
  return HeaderCall(true, AudioCall::InUnprepare, handle, header, size, Unprepare);
}

MMRESULT waveInAddBuffer(HWAVEIN handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own_waveInAddBuffer(handle, header, size);
  return HeaderCall(true, AudioCall::InAddBuffer, handle, header, size, Queue);
}

MMRESULT waveOutOpen(HWAVEOUT* handle, std::uint32_t deviceId, const WAVEFORMATEX* format, std::uintptr_t callback,
                     std::uintptr_t instance, std::uint32_t flags) {
  if (!UseSystemService()) return own_waveOutOpen(handle, deviceId, format, callback, instance, flags);
  return Open(false, AudioCall::OutOpen, handle, deviceId, format, callback, flags);
}

MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own_waveOutWrite(handle, header, size);
  return HeaderCall(false, AudioCall::OutWrite, handle, header, size, Queue);
}

MMRESULT waveOutReset(HWAVEOUT handle) {
  if (!IsSystemHandle(handle)) return own_waveOutReset(handle);
  return DeviceCall(false, AudioCall::OutReset, handle, Reset);
}

MMRESULT waveOutClose(HWAVEOUT handle) {
  if (!IsSystemHandle(handle)) return own_waveOutClose(handle);
  return Close(false, AudioCall::OutClose, handle);
}

MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own_waveOutPrepareHeader(handle, header, size);
  return HeaderCall(false, AudioCall::OutPrepare, handle, header, size, Prepare);
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size) {
  if (!IsSystemHandle(handle)) return own_waveOutUnprepareHeader(handle, header, size);
  return HeaderCall(false, AudioCall::OutUnprepare, handle, header, size, Unprepare);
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
