// A device of the system's waveform service as our service keeps it on
// Windows: the system's handle, the shadows it holds in place of the
// caller's headers, and what the clock tells of loss and underruns (the
// system's service says nothing of either). GUI thread only, but for what
// the system writes into a shadow it holds. Included by the *_win.cpp files
// of the service only.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "audio_service.h"
#include "loss_by_clock.h"

// After ours: <windows.h> turns many of our names into macros.
#include <windows.h>
#include <mmsystem.h>
#undef PostMessage
#undef SendMessage

namespace platform::system_device {

// What the system's callback needs: where to post, and the device's handle.
// Read by the system's callback thread; never changed after the open, freed
// once the close has succeeded, and never when the system refused it.
struct Route {
  ::HWND relay;
  std::int32_t handle;
};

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
  int notices = 0;       // notifications of it on their way to the relay
};

struct Device {
  Device(bool isInput, const WAVEFORMATEX& f)
      : input(isInput),
        frameBytes(f.nBlockAlign ? f.nBlockAlign : 1),
        loss(f.nAvgBytesPerSec, f.nBlockAlign),
        gaps(f.nAvgBytesPerSec, f.nBlockAlign) {}

  bool input = false;
  std::uint32_t frameBytes = 1;  // the format's nBlockAlign: blocks move whole frames
  ::HWAVEIN in = nullptr;
  ::HWAVEOUT out = nullptr;
  HWND window = 0;  // where the notifications go
  std::uint32_t deviceId = 0xFFFFFFFFu;  // as opened (the mapper, or a number)
  Route* route = nullptr;
  bool closed = false;  // its last notifications may still be on the way
  std::unordered_map<WAVEHDR*, Shadow*> prepared;  // by the caller's header
  std::unordered_map<const ::WAVEHDR*, std::unique_ptr<Shadow>> shadows;  // by what the system names

  // Estimates from the clock, posted as running totals like our own service's.
  InputLossByClock loss;
  bool recording = false;
  std::uint64_t lostTold = 0;
  OutputGapsByClock gaps;
  std::uint64_t underrunTotal = 0;  // silence so far plus one per underrun
};

// Whether the system holds the shadow now; the flags it sets last as it gives
// one back, after the bytes.
bool Held(const Shadow& s);
// Whether the system holds any of the device's shadows.
bool AnyHeld(const Device& d);

// The header calls on a caller's header, done on its shadow.
MMRESULT Prepare(Device& d, WAVEHDR* h);
MMRESULT Unprepare(Device& d, WAVEHDR* h);
MMRESULT Queue(Device& d, WAVEHDR* h);  // waveInAddBuffer or waveOutWrite
MMRESULT Reset(Device& d);

// A shadow the system does not hold: the caller's header takes its state
// and, for a recording given back and not yet taken (`withData`), its bytes.
// Answers the bytes recorded that it took.
std::uint32_t TakeBack(const Shadow& s, bool input, bool withData);

// Microseconds on a steady clock, for the estimates.
std::uint64_t NowUsec();

}  // namespace platform::system_device
