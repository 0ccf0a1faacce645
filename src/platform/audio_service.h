// The waveform audio service: input and output devices reached by small
// integer handles, buffer headers the caller owns, and notifications posted
// to a window of the GUI thread's message queue.
//
// Threads: every call belongs to the GUI thread. A backend's device thread
// fills and drains queued headers under the service's lock and only posts.
// Every call answers MMSYSERR_NOERROR (0) on success and a non-zero result
// for anything it refuses; it never crashes on a bad handle or header.
//
// Header states. Prepare sets WHDR_PREPARED; add or write queues the header
// (WHDR_INQUEUE: the device may read or fill its block at any moment); the
// device, a stop, a reset or a failed stream gives it back (WHDR_DONE, no
// WHDR_INQUEUE) and posts its notification. A header and its block may be
// freed only once the service has let go of them for certain:
//  - unprepare answered MMSYSERR_NOERROR (any refusal, whatever its code,
//    means the header may still be held), or
//  - the close of its device answered MMSYSERR_NOERROR, or
//  - the window that the device notifies was destroyed (DeallocateHWnd): that
//    abandons every device that notifies the window, at once and without a
//    notification, even one that refused its reset or close. No device
//    thread touches those headers again and their handles are dead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "messages.h"

namespace platform {

using MMRESULT = std::uint32_t;
using HWAVEIN = std::int32_t;   // 0 is never a valid handle; handles are never reused
using HWAVEOUT = std::int32_t;

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;

constexpr std::uint32_t WAVE_MAPPER = 0xFFFFFFFFu;
constexpr std::uint32_t CALLBACK_WINDOW = 0x00010000u;
constexpr std::uint16_t WAVE_FORMAT_PCM = 1;

constexpr UINT MM_WOM_OPEN = 0x3BB;
constexpr UINT MM_WOM_CLOSE = 0x3BC;
constexpr UINT MM_WOM_DONE = 0x3BD;
constexpr UINT MM_WIM_OPEN = 0x3BE;
constexpr UINT MM_WIM_CLOSE = 0x3BF;
constexpr UINT MM_WIM_DATA = 0x3C0;
// Our own notifications (the service's, not the operating system's), in the
// range that hidden windows keep for private messages; wParam is the handle.
// lParam is a running total since the open, not an increment, so that a
// notification handled twice (replayed, or forged by other code) adds
// nothing; RunningTotalStep says what is new.
// MM_WIM_OVERRUN: the device's buffer overflowed while no header was queued;
// lParam is every byte lost so far, the new ones just before the first byte
// of the next data notification. Also counted: what the device recorded
// before a stop and delivered after it, what waited in the device's buffer
// when the device failed, and a gap a sound server reports. The total is
// exact; the place is exact for an overflow, while a server's gap inside a
// buffer is placed at the start of the next one. MM_WOM_UNDERRUN: the output ran dry and
// resumed with a later header; lParam is the silence played in all the
// underruns so far, in bytes, plus one for each underrun (one may last less
// than a frame). On Windows the system's service tells neither: both come
// from the clock there (loss_by_clock.h), as estimates.
constexpr UINT MM_WIM_OVERRUN = 0x8000 + MM_WIM_DATA;
constexpr UINT MM_WOM_UNDERRUN = 0x8000 + MM_WOM_DONE;

// A running total past this is forged (it is some 95,000 years of the
// fastest format); refusing it keeps the receiver's sums from overflowing.
constexpr std::int64_t kMaxRunningTotal = std::int64_t{1} << 62;

// How far a running total moved on from `seen`, the receiver's own count of
// it: 0 when it did not move forward. The total travels cut to LPARAM's
// width (32 bits on 32-bit builds), so it is compared modulo that width and
// a step of half the range or more reads as one from the past.
inline std::int64_t RunningTotalStep(std::int64_t seen, LPARAM total) {
  using Bits = std::make_unsigned_t<LPARAM>;
  const auto step = static_cast<Bits>(static_cast<Bits>(total) - static_cast<Bits>(seen));
  if (step == 0 || step > static_cast<Bits>((std::numeric_limits<LPARAM>::max)())) return 0;
  const auto s = static_cast<std::int64_t>(step);
  return s <= kMaxRunningTotal - seen ? s : 0;
}

// Header flags.
constexpr std::uint32_t WHDR_DONE = 0x01;      // given back by the device
constexpr std::uint32_t WHDR_PREPARED = 0x02;  // prepared and not yet unprepared
constexpr std::uint32_t WHDR_INQUEUE = 0x10;   // held by the device

#pragma pack(push, 2)
struct WAVEFORMATEX {
  std::uint16_t wFormatTag;
  std::uint16_t nChannels;
  std::uint32_t nSamplesPerSec;
  std::uint32_t nAvgBytesPerSec;
  std::uint16_t nBlockAlign;
  std::uint16_t wBitsPerSample;
  std::uint16_t cbSize;
};
#pragma pack(pop)

// The buffer header. Its size on this platform is sizeof(WAVEHDR); every
// header call is passed that size and refuses any other. While a header is
// queued the service links queued headers through lpNext; callers leave it
// alone until the header comes back. dwUser and reserved are the caller's:
// the service never writes them.
struct WAVEHDR {
  char* lpData;
  std::uint32_t dwBufferLength;
  std::uint32_t dwBytesRecorded;
  std::uintptr_t dwUser;
  std::uint32_t dwFlags;
  std::uint32_t dwLoops;
  WAVEHDR* lpNext;
  std::uintptr_t reserved;
};

// A header's flags as the device last set them. A device thread sets them
// when it gives a header back, at any moment while the header is queued: read
// them through this, never from the field, so that a header seen back also
// shows every byte the device put in its block.
std::uint32_t HeaderFlags(const WAVEHDR& header);

// Input. Notifications: MM_WIM_OPEN, MM_WIM_DATA (lParam = the header's
// address), MM_WIM_OVERRUN, MM_WIM_CLOSE; wParam is the handle.
// While recording, bytes that find no queued header wait in the device's
// buffer (InputDeviceBufferBytes) and fill the next headers as soon as they
// are queued; only what overflows it is lost, oldest first, and announced by
// MM_WIM_OVERRUN. A reset empties it.
MMRESULT waveInOpen(HWAVEIN* handle, std::uint32_t deviceId, const WAVEFORMATEX* format,
                    std::uintptr_t callback, std::uintptr_t instance, std::uint32_t flags);
MMRESULT waveInStart(HWAVEIN handle);
MMRESULT waveInStop(HWAVEIN handle);
MMRESULT waveInReset(HWAVEIN handle);
MMRESULT waveInClose(HWAVEIN handle);
MMRESULT waveInPrepareHeader(HWAVEIN handle, WAVEHDR* header, std::uint32_t size);
MMRESULT waveInUnprepareHeader(HWAVEIN handle, WAVEHDR* header, std::uint32_t size);
MMRESULT waveInAddBuffer(HWAVEIN handle, WAVEHDR* header, std::uint32_t size);
// Bytes the input device holds for headers not yet queued, for a format:
// one second, and never less than 8192 frames.
std::size_t InputDeviceBufferBytes(const WAVEFORMATEX& format);

// Output. Notifications: MM_WOM_OPEN, MM_WOM_DONE (lParam = the header's
// address), MM_WOM_UNDERRUN, MM_WOM_CLOSE; wParam is the handle.
MMRESULT waveOutOpen(HWAVEOUT* handle, std::uint32_t deviceId, const WAVEFORMATEX* format,
                     std::uintptr_t callback, std::uintptr_t instance, std::uint32_t flags);
MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size);
MMRESULT waveOutReset(HWAVEOUT handle);
MMRESULT waveOutClose(HWAVEOUT handle);
MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size);
MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size);

// True once the stream behind `handle` has died (server gone, device
// vanished); `why` gets the reason. False for a live or unknown handle.
bool AudioDeviceFailed(std::int32_t handle, std::string* why = nullptr);

// A readable line for a result ("invalid handle", ...).
const char* AudioResultText(MMRESULT result);

// Devices of the chosen backend, in the order of their numbers.
struct AudioDeviceInfo {
  std::string name;
  std::string description;
  bool isDefault = false;
};
struct AudioDeviceList {
  std::string backend;  // "pulse" or "virtual"
  std::vector<AudioDeviceInfo> inputs;
  std::vector<AudioDeviceInfo> outputs;
};
AudioDeviceList ListAudioDevices();
// Name of the backend the service uses ("pulse", "virtual"); chooses it on
// first use.
std::string AudioBackendName();

}  // namespace platform
