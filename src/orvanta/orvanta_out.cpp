#include <cstring>
#include <new>

#include "device_choice.h"
#include "error_events.h"
#include "orvanta.h"
#include "platform/audio_faults.h"

namespace orvanta {

using namespace platform;

namespace {

constexpr std::uint32_t kHeaderSize = sizeof(WAVEHDR);

// The queue is linked through dwUser: each header names the next one.
WAVEHDR* NextOf(const WAVEHDR* h) { return reinterpret_cast<WAVEHDR*>(h->dwUser); }
void SetNext(WAVEHDR* h, WAVEHDR* next) { h->dwUser = reinterpret_cast<std::uintptr_t>(next); }

// Compares addresses only: a header that is not ours is never read.
bool InQueue(const WAVEHDR* head, const WAVEHDR* header) {
  for (const WAVEHDR* h = head; h; h = NextOf(h))
    if (h == header) return true;
  return false;
}

void FreeCopy(WAVEHDR* h) {
  FreeBlock(h->lpData);
  h->~WAVEHDR();
  FreeBlock(reinterpret_cast<char*>(h));
}

}  // namespace

TOrvantaOut::TOrvantaOut(TComponent* owner) : TComponent(owner), errors_(std::make_unique<detail::PendingErrors>()) {
  FWindowHandle = AllocateHWnd([this](TMessage& m) { WndProc(m); });
}

TOrvantaOut::~TOrvantaOut() {
  Close();
  // Destroying the window abandons a device that refused to let go of the
  // copies (audio_service.h): from then on they are ours alone.
  DeallocateHWnd(FWindowHandle);
  FIsOpen = FIsPlaying = false;
  FreeQueue();
}

void TOrvantaOut::SetChannels(std::int32_t value) { if (value != channels_) channels_ = value; }
void TOrvantaOut::SetSamples(std::int32_t value) { if (value != samples_) samples_ = value; }
void TOrvantaOut::SetSampleBits(std::int32_t value) { if (value != sampleBits_) sampleBits_ = value; }
void TOrvantaOut::SetSampleFormat(TOVSampleFormat value) { if (value != sampleFormat_) sampleFormat_ = value; }
void TOrvantaOut::SetValidBits(std::int32_t value) { if (value != validBits_) validBits_ = value; }
void TOrvantaOut::SetDevice(TOVDev value) { if (value != device_) device_ = value; }

bool TOrvantaOut::Open() {
  AssertGuiThread();
  // A second handle in the same field would leak the first device.
  if (FIsOpen) Close();
  if (FIsOpen) return false;
  std::uint32_t id = WAVE_MAPPER;
  if (std::string why; !detail::ChooseDevice(deviceName_, device_, false, id, why)) {
    errors_->Refuse(FWindowHandle, why);
    return false;
  }
  const WAVEFORMATEXTENSIBLE format = BuildPcmFormat(channels_, samples_, sampleBits_, sampleFormat_, validBits_);
  underruns_ = silenceBytes_ = 0;
  const MMRESULT opened = waveOutOpen(&deviceId_, id, &format.Format, FWindowHandle, 0, CALLBACK_WINDOW);
  FIsOpen = opened == MMSYSERR_NOERROR;
  if (FIsOpen) detail::SetRecovery(deviceId_, recoveryTime_);
  errors_->AfterOpen(FWindowHandle, opened, format.Format, false);
  return FIsOpen;
}

bool TOrvantaOut::Play(const char* data, std::int32_t size) {
  AssertGuiThread();
  // Without an open device no done notification would ever release the copy.
  if (!FIsOpen || size < 0 || (size > 0 && !data)) return false;
  char* memory = AllocateBlock(sizeof(WAVEHDR));
  if (!memory) return false;
  char* block = nullptr;
  if (size > 0) {
    block = AllocateBlock(static_cast<std::size_t>(size));
    if (!block) {
      FreeBlock(memory);
      return false;
    }
    std::memcpy(block, data, static_cast<std::size_t>(size));
  }
  auto* header = new (memory) WAVEHDR{};
  header->lpData = block;
  header->dwBufferLength = static_cast<std::uint32_t>(size);

  if (!FQueueHead) {
    FQueueHead = header;
  } else {
    WAVEHDR* last = FQueueHead;
    while (NextOf(last)) last = NextOf(last);
    SetNext(last, header);
  }

  // The write goes out whatever the prepare answered (the service refuses an
  // unprepared header itself), and Play answers as the write did. A refused
  // copy is released at once, or on a dead device every copy would stay
  // queued until Close; only if its unprepare is refused too does it wait
  // for Close, as the service may still hold it.
  waveOutPrepareHeader(deviceId_, header, kHeaderSize);
  if (waveOutWrite(deviceId_, header, kHeaderSize) != MMSYSERR_NOERROR) {
    ReleaseBuffer(header);
    return false;
  }
  FIsPlaying = true;
  return FIsPlaying;
}

bool TOrvantaOut::ReleaseBuffer(WAVEHDR* header) {
  AssertGuiThread();
  if (header && InQueue(FQueueHead, header) &&
      // Only a copy the service has let go of may be freed: any refusal,
      // whatever its code, may mean the device still reads it.
      waveOutUnprepareHeader(deviceId_, header, kHeaderSize) == MMSYSERR_NOERROR) {
    if (header == FQueueHead) {
      FQueueHead = NextOf(header);
    } else {
      WAVEHDR* before = FQueueHead;
      while (NextOf(before) != header) before = NextOf(before);
      SetNext(before, NextOf(header));
    }
    FreeCopy(header);
  }
  FIsPlaying = FQueueHead != nullptr;
  return FIsPlaying;
}

void TOrvantaOut::Close() {
  AssertGuiThread();
  if (FIsPlaying) {
    waveOutReset(deviceId_);
    FIsPlaying = false;
  }
  if (!FIsOpen) return;
  // Oldest first; stop at a copy the device will not give back, and let the
  // next Close (which resets again, as the queue is not empty) retry it.
  while (FQueueHead) {
    WAVEHDR* head = FQueueHead;
    ReleaseBuffer(head);
    if (FQueueHead == head) break;
  }
  FIsOpen = waveOutClose(deviceId_) != MMSYSERR_NOERROR;
  if (!FIsOpen) {
    // A closed device holds nothing: whatever is left is ours alone.
    FreeQueue();
    FIsPlaying = false;
  }
}

void TOrvantaOut::FreeQueue() {
  while (WAVEHDR* head = FQueueHead) {
    FQueueHead = NextOf(head);
    FreeCopy(head);
  }
}

int TOrvantaOut::QueuedCount() const {
  int n = 0;
  for (const WAVEHDR* h = FQueueHead; h; h = NextOf(h)) ++n;
  return n;
}

std::string TOrvantaOut::ServingDevice() const { return FIsOpen ? AudioServingDevice(deviceId_) : std::string(); }

void TOrvantaOut::WndProc(TMessage& message) {
  switch (message.Msg) {
    case MM_WOM_OPEN:
      // As in the capture component: only the open of the device open now
      // is announced, not that of one closed (or replaced) since.
      if (FIsOpen && message.WParam == static_cast<WPARAM>(deviceId_) && onOpen_) onOpen_(this);
      break;
    case MM_WOM_DONE: {
      // Only the device open now may release a copy (handles are never
      // reused, so a late notification of a closed device names another one,
      // even when a new copy got the old header's address), and only one
      // that the device has given back.
      auto* header = reinterpret_cast<WAVEHDR*>(message.LParam);
      if (FIsOpen && message.WParam == static_cast<WPARAM>(deviceId_) && InQueue(FQueueHead, header) &&
          (HeaderFlags(*header) & (WHDR_DONE | WHDR_INQUEUE)) == WHDR_DONE)
        ReleaseBuffer(header);
      if (onDone_) onDone_(this);
      break;
    }
    case MM_WOM_UNDERRUN:
      // A running total of silence plus one per underrun: what is new is one
      // underrun and its silence; a notification seen before adds nothing.
      if (FIsOpen && message.WParam == static_cast<WPARAM>(deviceId_)) {
        if (const std::int64_t step = RunningTotalStep(silenceBytes_ + underruns_, message.LParam)) {
          ++underruns_;
          silenceBytes_ += step - 1;
        }
      }
      break;
    case MM_WOM_DEVICE:
      detail::TellDeviceChange(*this, message.WParam, message.LParam);
      break;
    case MM_WOM_ERROR:
      detail::TellFailure(*this, message.WParam, message.LParam);
      break;
    case detail::kErrorNotice:
      detail::TellPending(*this, *errors_);
      break;
    case MM_WOM_CLOSE:
      if (onClose_) onClose_(this);
      break;
    default:
      message.Result = DefWindowProc(FWindowHandle, message.Msg, message.WParam, message.LParam);
  }
}

}  // namespace orvanta
