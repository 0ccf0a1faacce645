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
constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
constexpr std::uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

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
// MM_WIM_ERROR, MM_WOM_ERROR: the stream died after it opened, once, after
// every header came back; lParam is 1 when its device went away, 2 when
// the whole sound server did, 3 when the device broke. AudioDeviceFailed says why, in words.
constexpr UINT MM_WIM_ERROR = 0x8000 + MM_WIM_CLOSE;
constexpr UINT MM_WOM_ERROR = 0x8000 + MM_WOM_CLOSE;
// MM_WIM_DEVICE, MM_WOM_DEVICE: the device that serves the stream changed
// (AudioServingDevice names it now). lParam says how: kDeviceLost or
// kServerLost, the stream lost its device or server and the service tries to
// open it again (AudioSetRecoveryTime; nothing serves meanwhile);
// kDeviceBack, a device serves again after such a loss; kDeviceMoved, the
// server moved the stream to another device (the default moved).
constexpr UINT MM_WIM_DEVICE = 0x8000 + MM_WIM_OPEN;
constexpr UINT MM_WOM_DEVICE = 0x8000 + MM_WOM_OPEN;
constexpr LPARAM kDeviceLost = 1;
constexpr LPARAM kServerLost = 2;
constexpr LPARAM kDeviceBack = 3;
constexpr LPARAM kDeviceMoved = 4;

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

// The format records, laid out byte for byte as the Windows ones, so that
// the same record goes to our service and to the system's.
//
// The plain record (cbSize 0) describes PCM of 8 bits (unsigned) or 16 bits
// (signed little-endian) in one or two channels. Every other format comes in
// the extensible record: its Format.wFormatTag is WAVE_FORMAT_EXTENSIBLE,
// Format.cbSize 22 (the bytes that follow Format), and a call that takes a
// WAVEFORMATEX* reads those bytes too. In it, wBitsPerSample is the size of
// a sample's container (8, 16, 24 or 32 bits: a frame is nChannels
// containers, nBlockAlign bytes) and wValidBitsPerSample how many of its
// bits are used, the most significant ones (24 in 32: the low byte is 0).
// Integer samples are unsigned for 8 bits, signed little-endian otherwise;
// float samples are 32-bit IEEE little-endian, full scale at +-1.0. The
// channels follow the speaker positions set in dwChannelMask in the order of
// their bits (SPEAKER_FRONT_LEFT first), one channel per set bit; a mask of
// 0 names no positions.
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

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    std::uint16_t wValidBitsPerSample;
    std::uint16_t wSamplesPerBlock;  // compressed formats; never ours
    std::uint16_t wReserved;
  } Samples;
  std::uint32_t dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)

// The same offsets and sizes on 32-bit and 64-bit builds (nothing in the
// records depends on the width of a pointer).
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(offsetof(WAVEFORMATEX, nAvgBytesPerSec) == 8);
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == 12);
static_assert(offsetof(WAVEFORMATEX, cbSize) == 16);
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, Samples) == 18);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == 20);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) == 22);

// Sub-formats of the extensible record.
constexpr GUID KSDATAFORMAT_SUBTYPE_PCM{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT{0x00000003, 0x0000, 0x0010,
                                               {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Speaker positions of dwChannelMask.
constexpr std::uint32_t SPEAKER_FRONT_LEFT = 0x1;
constexpr std::uint32_t SPEAKER_FRONT_RIGHT = 0x2;
constexpr std::uint32_t SPEAKER_FRONT_CENTER = 0x4;
constexpr std::uint32_t SPEAKER_LOW_FREQUENCY = 0x8;
constexpr std::uint32_t SPEAKER_BACK_LEFT = 0x10;
constexpr std::uint32_t SPEAKER_BACK_RIGHT = 0x20;
constexpr std::uint32_t SPEAKER_FRONT_LEFT_OF_CENTER = 0x40;
constexpr std::uint32_t SPEAKER_FRONT_RIGHT_OF_CENTER = 0x80;
constexpr std::uint32_t SPEAKER_BACK_CENTER = 0x100;
constexpr std::uint32_t SPEAKER_SIDE_LEFT = 0x200;
constexpr std::uint32_t SPEAKER_SIDE_RIGHT = 0x400;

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

// Both directions: an open refuses a format the service does not carry with
// WAVERR_BADFORMAT (FormatRefusal in audio_format.h says why), and a device
// moves whole frames (nBlockAlign bytes) only: an input header takes as
// many whole frames as its block holds (the bytes after them stay as they
// were) and must hold one; an output header must be whole frames. Prepare,
// add and write refuse any other length with MMSYSERR_INVALPARAM.
//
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

// Recovery: for how long (milliseconds) a stream whose device or server
// went away keeps trying to open it again, with the same format: the default
// device, or the device of the same name for one chosen by number. 0, the
// default, turns it off: such a stream fails at once (MM_WIM_ERROR). While
// it tries, its headers stay queued and nothing records or plays; when a
// device answers, the time it lost counts as lost input (MM_WIM_OVERRUN,
// placed where it fell) or as one underrun's silence (MM_WOM_UNDERRUN, when
// blocks were waiting), and an output plays what was not heard before, in
// order. When the time runs out, the stream fails as it would have at once.
// The system's service on Windows does not recover: there the call answers
// MMSYSERR_NOTSUPPORTED.
MMRESULT AudioSetRecoveryTime(std::int32_t handle, std::uint32_t milliseconds);
// Streams that recover try again at once (from the loop) rather than at
// their next try, a tenth of a second apart: for a program that knows a server
// or device is back.
void AudioTryRecoveryNow();
// The stable name of the device that serves the stream now (the default
// device's real name when the default serves); empty while it recovers, or
// when the backend cannot say.
std::string AudioServingDevice(std::int32_t handle);

// A readable line for a result ("invalid handle", ...).
const char* AudioResultText(MMRESULT result);

// Devices of the chosen backend, in the order of their numbers.
struct AudioDeviceInfo {
  std::string name;
  std::string description;
  bool isDefault = false;
  // The format the device itself runs in, where the backend says
  // ("24-bit PCM, 6 channels, 48000 Hz"); empty when it does not.
  std::string preferredFormat = {};
};
struct AudioDeviceList {
  std::string backend;  // "pulse", "alsa" or "virtual"
  std::vector<AudioDeviceInfo> inputs;
  std::vector<AudioDeviceInfo> outputs;
};
AudioDeviceList ListAudioDevices();
// Name of the backend the service uses ("pulse", "alsa", "virtual"); chooses it on
// first use.
std::string AudioBackendName();
// Why the virtual device serves in place of a sound server that did not
// answer; empty when the backend is the one asked for or found.
std::string AudioFallbackReason();

}  // namespace platform
