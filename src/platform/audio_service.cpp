#include "audio_service.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "audio_backend.h"
#include "audio_faults.h"
#include "diagnostics.h"

namespace platform {
namespace {

using audio::Direction;

// One open device. The GUI thread owns the object; the device thread reaches
// it only through the StreamHost calls, which take `lock`.
class Stream final : public audio::StreamHost {
 public:
  Stream(Direction d, std::int32_t h, HWND w) : direction(d), handle(h), window(w) {}

  const Direction direction;
  const std::int32_t handle;
  const HWND window;
  std::unique_ptr<audio::DeviceStream> device;

  std::mutex lock;  // guards everything below and the flags of queued headers
  WAVEHDR* head = nullptr;  // queued headers, linked through lpNext
  WAVEHDR* tail = nullptr;
  bool recording = false;            // input
  // Input: stopped (not reset) since the last start. What the device
  // recorded before the stop and delivers after it is counted as lost.
  bool stopped = false;
  WAVEHDR* renderCursor = nullptr;   // output: first header not wholly rendered
  std::uint32_t renderOffset = 0;
  std::uint64_t rendered = 0;        // output: bytes handed to the device
  // Output: where in the rendered bytes the head begins. Headers render back
  // to back, so each one's end follows from it: no field of the caller's
  // (a 32-bit one on 32-bit builds) has to keep a position.
  std::uint64_t headStart = 0;
  std::uint64_t underrunTotal = 0;   // output: silence bytes plus one per underrun
  // Input: the device's buffer, a ring sized at the open. It holds bytes
  // only while no header is queued, so a gap (its oldest bytes overwritten)
  // always falls just before the first byte of the next header it fills.
  std::vector<std::uint8_t> ring;
  std::size_t ringStart = 0;
  std::size_t ringUsed = 0;
  std::uint64_t pendingLoss = 0;  // overwritten and not yet announced
  std::uint64_t lostTotal = 0;    // announced since the open
  bool failed = false;
  std::string why;

  // Caller holds the lock.
  void Append(WAVEHDR* h) {
    h->lpNext = nullptr;
    if (tail) tail->lpNext = h; else head = h;
    tail = h;
  }

  // Caller holds the lock. The header is the caller's again once posted.
  void GiveBackHead() {
    WAVEHDR* h = head;
    head = h->lpNext;
    if (!head) tail = nullptr;
    if (renderCursor == h) {
      renderCursor = head;
      renderOffset = 0;
    }
    h->lpNext = nullptr;
    // Paired with HeaderFlags: the GUI thread may look at a queued header's
    // flags without the lock.
    std::atomic_ref<std::uint32_t>(h->dwFlags).store((h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE,
                                                     std::memory_order_release);
    PostMessage(window, direction == Direction::Input ? MM_WIM_DATA : MM_WOM_DONE,
                static_cast<WPARAM>(handle), reinterpret_cast<LPARAM>(h));
  }

  void GiveBackAll() {
    while (head) GiveBackHead();
    renderCursor = nullptr;
    renderOffset = 0;
  }

  // Caller holds the lock: fills the queued headers, in order, from `data`;
  // answers how many bytes they took.
  std::size_t Fill(const std::uint8_t* data, std::size_t n) {
    std::size_t taken = 0;
    while (taken < n && head) {
      WAVEHDR* h = head;
      if (h->dwBytesRecorded == 0) AnnounceLoss();
      const std::size_t take = std::min<std::size_t>(h->dwBufferLength - h->dwBytesRecorded, n - taken);
      std::memcpy(h->lpData + h->dwBytesRecorded, data + taken, take);
      h->dwBytesRecorded += static_cast<std::uint32_t>(take);
      taken += take;
      if (h->dwBytesRecorded == h->dwBufferLength) GiveBackHead();
    }
    return taken;
  }

  // Caller holds the lock: appends to the ring; when it is full its oldest
  // bytes make room, as a device's buffer overwrites what was not fetched.
  void Keep(const std::uint8_t* data, std::size_t n) {
    const std::size_t capacity = ring.size();
    if (n >= capacity) {
      pendingLoss += ringUsed + (n - capacity);
      data += n - capacity;
      n = capacity;
      ringStart = ringUsed = 0;
    } else if (n > capacity - ringUsed) {
      const std::size_t drop = n - (capacity - ringUsed);
      pendingLoss += drop;
      ringStart = (ringStart + drop) % capacity;
      ringUsed -= drop;
    }
    std::size_t at = (ringStart + ringUsed) % capacity;
    while (n > 0) {
      const std::size_t run = std::min(n, capacity - at);
      std::memcpy(ring.data() + at, data, run);
      data += run;
      n -= run;
      ringUsed += run;
      at = 0;
    }
  }

  // Caller holds the lock: what was lost so far comes just before the buffer
  // that begins now.
  void AnnounceLoss() {
    if (pendingLoss == 0) return;
    lostTotal += pendingLoss;
    pendingLoss = 0;
    PostMessage(window, MM_WIM_OVERRUN, static_cast<WPARAM>(handle), static_cast<LPARAM>(lostTotal));
  }

  // Caller holds the lock: the ring's bytes go into the queued headers,
  // after the announcement of what was lost before them.
  void Drain() {
    if (ringUsed == 0 || !head) return;
    AnnounceLoss();
    while (ringUsed > 0 && head) {
      const std::size_t run = std::min(ringUsed, ring.size() - ringStart);
      const std::size_t taken = Fill(ring.data() + ringStart, run);
      ringStart = (ringStart + taken) % ring.size();
      ringUsed -= taken;
    }
    if (ringUsed == 0) ringStart = 0;
  }

  void EmptyRing() {
    ringStart = ringUsed = 0;
    pendingLoss = 0;
  }

  void Captured(const std::uint8_t* data, std::size_t n) override {
    std::lock_guard<std::mutex> g(lock);
    if (failed) return;
    if (!recording) {
      if (stopped) {
        pendingLoss += n;
        AnnounceLoss();
      }
      return;
    }
    const std::size_t taken = ringUsed == 0 ? Fill(data, n) : 0;
    if (taken < n) Keep(data + taken, n - taken);
  }

  void Lost(std::size_t n) override {
    std::lock_guard<std::mutex> g(lock);
    if (!(recording || stopped) || failed) return;
    // The buffer being filled ends where the hole begins, so that every byte
    // keeps its place in the stream: what came before the hole is in it,
    // the loss is announced after it, and the next buffer begins after the
    // hole. (While bytes wait in the device's buffer the hole cannot be
    // placed among them: it is announced before them.)
    if (recording && ringUsed == 0 && head && head->dwBytesRecorded > 0) GiveBackHead();
    pendingLoss += n;
  }

  void Underrun(std::uint64_t silence) override {
    std::lock_guard<std::mutex> g(lock);
    if (failed) return;
    underrunTotal += silence + 1;
    PostMessage(window, MM_WOM_UNDERRUN, static_cast<WPARAM>(handle), static_cast<LPARAM>(underrunTotal));
  }

  long long BytesToNextHeader() override {
    std::lock_guard<std::mutex> g(lock);
    if (failed) return -1;
    // Signed before the choice: with -1 beside a DWORD, "none" would read 2^32 - 1.
    if (direction == Direction::Input)
      return head ? static_cast<long long>(head->dwBufferLength - head->dwBytesRecorded) : -1;
    return renderCursor ? static_cast<long long>(renderCursor->dwBufferLength - renderOffset) : -1;
  }

  std::size_t Render(std::uint8_t* out, std::size_t max) override {
    std::lock_guard<std::mutex> g(lock);
    if (failed) return 0;
    std::size_t given = 0;
    while (renderCursor) {
      WAVEHDR* h = renderCursor;
      const std::size_t take = std::min<std::size_t>(h->dwBufferLength - renderOffset, max - given);
      if (take > 0) std::memcpy(out + given, h->lpData + renderOffset, take);
      given += take;
      renderOffset += static_cast<std::uint32_t>(take);
      rendered += take;
      if (renderOffset < h->dwBufferLength) break;  // out is full
      renderCursor = h->lpNext;
      renderOffset = 0;
    }
    return given;
  }

  void Played(std::uint64_t played) override {
    std::lock_guard<std::mutex> g(lock);
    if (failed) return;
    while (head && head != renderCursor && headStart + head->dwBufferLength <= played) {
      headStart += head->dwBufferLength;
      GiveBackHead();
    }
  }

  void Failed(const std::string& reason) override {
    const std::string report =
        std::string(direction == Direction::Input ? "audio input" : "audio output") + " failed: " + reason;
    std::lock_guard<std::mutex> g(lock);
    if (failed) return;
    failed = true;
    why = reason;
    recording = stopped = false;
    // Posted before the headers come back, so a program that sees them back
    // can already read why; never run here, under the lock.
    PostErrorReport(report);
    // What the device's buffer held had no header to go to: it is lost,
    // and said so before the headers come back.
    pendingLoss += ringUsed;
    AnnounceLoss();
    GiveBackAll();
    EmptyRing();
  }
};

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

bool FormatSupported(const WAVEFORMATEX& f) {
  return f.wFormatTag == WAVE_FORMAT_PCM && (f.nChannels == 1 || f.nChannels == 2) &&
         (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) && f.nSamplesPerSec >= 1 &&
         f.nSamplesPerSec <= 384000 && f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 &&
         f.nAvgBytesPerSec == f.nBlockAlign * f.nSamplesPerSec;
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
  if (!FormatSupported(*format)) return WAVERR_BADFORMAT;
  static const bool watching = (AddWindowDestroyObserver(AbandonStreamsOf), true);
  (void)watching;
  auto stream = std::make_unique<Stream>(d, nextHandle, window);
  // The device's buffer is allocated here, once: the device thread never allocates.
  if (d == Direction::Input) stream->ring.resize(InputDeviceBufferBytes(*format));
  if (MMRESULT r = audio::CurrentBackend().Open(d, deviceId, *format, *stream, stream->device)) return r;
  if (!stream->device) return MMSYSERR_ERROR;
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
    if (s->head) return WAVERR_STILLPLAYING;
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

MMRESULT Prepare(Direction d, AudioCall call, std::int32_t handle, WAVEHDR* h, std::uint32_t size) {
  if (MMRESULT r = TakeFault(call)) return r;
  Stream* s = Find(handle, d);
  if (MMRESULT r = CheckHeaderCall(s, h, size)) return r;
  if (!h->lpData && h->dwBufferLength > 0) return MMSYSERR_INVALPARAM;
  if (d == Direction::Input && h->dwBufferLength == 0) return MMSYSERR_INVALPARAM;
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
  if (!h->lpData && h->dwBufferLength > 0) return MMSYSERR_INVALPARAM;
  if (d == Direction::Input && h->dwBufferLength == 0) return MMSYSERR_INVALPARAM;
  {
    std::lock_guard<std::mutex> g(s->lock);
    if (s->failed) return MMSYSERR_NODRIVER;
    if (!(h->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (h->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    h->dwFlags = (h->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    if (d == Direction::Input) h->dwBytesRecorded = 0;
    if (!s->head) s->headStart = s->rendered;
    s->Append(h);
    if (d == Direction::Input) s->Drain();
    if (d == Direction::Output && !s->renderCursor) {
      s->renderCursor = h;
      s->renderOffset = 0;
    }
  }
  s->device->Wake();
  return MMSYSERR_NOERROR;
}

MMRESULT Reset(Direction d, AudioCall call, std::int32_t handle) {
  if (MMRESULT r = TakeFault(call)) return r;
  Stream* s = Find(handle, d);
  if (!s) return MMSYSERR_INVALHANDLE;
  if (d == Direction::Input) s->device->Stop();
  {
    std::lock_guard<std::mutex> g(s->lock);
    s->recording = s->stopped = false;
    s->GiveBackAll();
    s->EmptyRing();
  }
  if (d == Direction::Output) s->device->Flush();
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
    if (s->failed) return MMSYSERR_NODRIVER;
    if (s->recording) return MMSYSERR_NOERROR;
    s->recording = true;
    s->stopped = false;
  }
  const MMRESULT r = s->device->Start();
  std::lock_guard<std::mutex> g(s->lock);
  if (r) s->recording = false;
  return r ? r : s->failed ? MMSYSERR_NODRIVER : MMSYSERR_NOERROR;
}

MMRESULT waveInStop(HWAVEIN handle) {
  if (MMRESULT r = TakeFault(AudioCall::InStop)) return r;
  Stream* s = Find(handle, Direction::Input);
  if (!s) return MMSYSERR_INVALHANDLE;
  s->device->Stop();
  std::lock_guard<std::mutex> g(s->lock);
  s->stopped = s->recording;
  s->recording = false;
  // The buffer being filled comes back with what it holds; empty ones stay.
  if (s->head && s->head->dwBytesRecorded > 0) s->GiveBackHead();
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
  if (s.failed && why) *why = s.why;
  return s.failed;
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

}  // namespace platform
