// The header calls of a system device on Windows: each caller's header is
// done on a shadow of the service's own (system_device_win.h), so that the
// system never holds the caller's memory. A written block also tells the
// output's clock estimate whether silence played before it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <new>

#include "audio_format.h"
#include "messages.h"
#include "system_device_win.h"

namespace platform::system_device {
namespace {

constexpr std::uint32_t kStateFlags = WHDR_DONE | WHDR_PREPARED | WHDR_INQUEUE;
constexpr std::uint32_t kLoopFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;

// The caller reads its header's flags through HeaderFlags.
void SetFlags(WAVEHDR& c, std::uint32_t clear, std::uint32_t set) {
  std::atomic_ref<std::uint32_t>(c.dwFlags).store((c.dwFlags & ~clear) | set, std::memory_order_release);
}

MMRESULT NativePrepare(const Device& d, ::WAVEHDR* h) {
  return d.input ? ::waveInPrepareHeader(d.in, h, sizeof(::WAVEHDR)) : ::waveOutPrepareHeader(d.out, h, sizeof(::WAVEHDR));
}
MMRESULT NativeUnprepare(const Device& d, ::WAVEHDR* h) {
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

// Silence played before a block just written, told as our own service
// tells it: the running total of silence plus one per underrun.
void TellGap(Device& d, std::uint64_t silence) {
  if (silence == 0 || !d.route || !d.window) return;
  d.underrunTotal += silence + 1;
  PostMessage(d.window, MM_WOM_UNDERRUN, static_cast<WPARAM>(d.route->handle), static_cast<LPARAM>(d.underrunTotal));
}

}  // namespace

bool Held(const Shadow& s) {
  return std::atomic_ref<DWORD>(const_cast<DWORD&>(s.native.dwFlags)).load(std::memory_order_acquire) & WHDR_INQUEUE;
}

bool AnyHeld(const Device& d) {
  return std::any_of(d.shadows.begin(), d.shadows.end(), [](const auto& s) { return Held(*s.second); });
}

std::uint32_t TakeBack(const Shadow& s, bool input, bool withData) {
  WAVEHDR& c = *s.caller;
  const std::uint32_t state = s.native.dwFlags;
  std::uint32_t taken = 0;
  if (withData && input && (state & WHDR_DONE)) {
    taken = std::min({static_cast<std::uint32_t>(s.native.dwBytesRecorded), s.capacity, c.dwBufferLength});
    if (taken && c.lpData) std::memcpy(c.lpData, s.block.get(), taken);
    c.dwBytesRecorded = taken;
  }
  SetFlags(c, kStateFlags, state & kStateFlags);
  return taken;
}

std::uint64_t NowUsec() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

MMRESULT Prepare(Device& d, WAVEHDR* h) {
  if (auto it = d.prepared.find(h); it != d.prepared.end()) {
    return NativePrepare(d, &it->second->native);  // the system says what a second prepare means
  }
  // Whole frames, as our own service moves them, whatever the system would
  // do with a part frame.
  if (!BlockFitsFrames(d.input, h->dwBufferLength, d.frameBytes)) return MMSYSERR_INVALPARAM;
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

MMRESULT Unprepare(Device& d, WAVEHDR* h) {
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
MMRESULT Queue(Device& d, WAVEHDR* h) {
  auto it = d.prepared.find(h);
  if (it == d.prepared.end()) return WAVERR_UNPREPARED;
  Shadow& s = *it->second;
  if (Held(s)) return WAVERR_STILLPLAYING;  // not a byte of it may change now
  if (!BlockFitsFrames(d.input, h->dwBufferLength, d.frameBytes)) return MMSYSERR_INVALPARAM;
  MMRESULT r;
  if (d.input) {
    const std::uint32_t room = std::min(h->dwBufferLength, s.capacity);
    s.native.dwBufferLength = room - room % d.frameBytes;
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
    const bool earlierQueued = AnyHeld(d);
    r = ::waveOutWrite(d.out, &s.native, sizeof(::WAVEHDR));
    if (r == MMSYSERR_NOERROR) TellGap(d, d.gaps.Written(h->dwBufferLength, NowUsec(), earlierQueued));
  }
  if (r != MMSYSERR_NOERROR) return r;
  ++s.notices;
  SetFlags(*h, WHDR_DONE, WHDR_INQUEUE);
  return r;
}

// A reset gives every header back before it returns: the caller sees them
// back at once, as from our own service; their notifications follow.
MMRESULT Reset(Device& d) {
  const MMRESULT r = d.input ? ::waveInReset(d.in) : ::waveOutReset(d.out);
  if (r != MMSYSERR_NOERROR) return r;
  // An input stops (what it records next is counted from its next start);
  // an output's next block starts afresh.
  d.recording = false;
  d.loss.Stop();
  d.gaps.Reset();
  for (const auto& [caller, shadow] : d.prepared)
    if (shadow->notices > 0 && !Held(*shadow)) TakeBack(*shadow, d.input, true);
  return r;
}

}  // namespace platform::system_device
