#include <algorithm>

#include "device_choice.h"
#include "error_events.h"
#include "orvanta.h"
#include "platform/audio_faults.h"
#include "platform/diagnostics.h"

namespace orvanta {

using namespace platform;

namespace {
constexpr std::uint32_t kHeaderSize = sizeof(WAVEHDR);
constexpr TOVIBufferSize kMinBufferSize = 16;
}  // namespace

TOrvantaIn::TOrvantaIn(TComponent* owner) : TComponent(owner), errors_(std::make_unique<detail::PendingErrors>()) {
  FWindowHandle = AllocateHWnd([this](TMessage& m) { WndProc(m); });
}

TOrvantaIn::~TOrvantaIn() {
  Close();
  // Destroying the window abandons a device that refused to let go of the
  // buffers (audio_service.h): from then on they are ours alone.
  DeallocateHWnd(FWindowHandle);
  FIsOpen = FIsStarted = false;
  FreeBuffers();
}

void TOrvantaIn::SetChannels(std::int32_t value) { if (value != channels_) channels_ = value; }
void TOrvantaIn::SetSamples(std::int32_t value) { if (value != samples_) samples_ = value; }
void TOrvantaIn::SetSampleBits(std::int32_t value) { if (value != sampleBits_) sampleBits_ = value; }
void TOrvantaIn::SetSampleFormat(TOVSampleFormat value) { if (value != sampleFormat_) sampleFormat_ = value; }
void TOrvantaIn::SetValidBits(std::int32_t value) { if (value != validBits_) validBits_ = value; }
void TOrvantaIn::SetMaxBuffers(TOVIBuffers value) { if (value != maxBuffers_) maxBuffers_ = value; }
void TOrvantaIn::SetBufferSize(TOVIBufferSize value) { if (value != bufferSize_) bufferSize_ = value; }
void TOrvantaIn::SetDevice(TOVDev value) { if (value != device_) device_ = value; }

bool TOrvantaIn::Open() {
  AssertGuiThread();
  // A second handle in the same field would leak the first device.
  if (FIsOpen || FIsStarted) Close();
  if (FIsOpen) return false;
  std::uint32_t id = WAVE_MAPPER;
  if (std::string why; !detail::ChooseDevice(deviceName_, device_, true, id, why)) {
    errors_->Refuse(FWindowHandle, why);
    return false;
  }
  const WAVEFORMATEXTENSIBLE format = BuildPcmFormat(channels_, samples_, sampleBits_, sampleFormat_, validBits_);
  droppedBytes_ = streamPosition_ = nextPosition_ = 0;
  const MMRESULT opened = waveInOpen(&deviceId_, id, &format.Format, FWindowHandle, 0, CALLBACK_WINDOW);
  FIsOpen = opened == MMSYSERR_NOERROR;
  if (FIsOpen) detail::SetRecovery(deviceId_, recoveryTime_);
  errors_->AfterOpen(FWindowHandle, opened, format.Format, true);
  FIsStarted = waveInStart(deviceId_) == MMSYSERR_NOERROR;
  return FIsStarted;
}

void TOrvantaIn::QueueBuffers(WPARAM device) {
  // Only the open notification of the device now open, and only once.
  if (!FIsOpen || device != static_cast<WPARAM>(deviceId_) || FBufferCount > 0) return;
  // Values set from code outside the declared ranges are brought into them:
  // there are nine header slots, and a block must hold at least 16 bytes.
  const int wanted = std::clamp<int>(maxBuffers_, 1, kHeaderSlots);
  const TOVIBufferSize size = std::max(bufferSize_, kMinBufferSize);
  bool failed = false;
  while (FBufferCount < wanted && !failed) {
    WAVEHDR& h = FHeaders[static_cast<std::size_t>(FBufferCount)];
    char* block = AllocateBlock(static_cast<std::size_t>(size));
    if (!block) {
      ReportError("cannot allocate a capture buffer of " + std::to_string(size) + " bytes; recording with " +
                  std::to_string(FBufferCount) + " of " + std::to_string(wanted) + " buffers");
      return;  // the open is not announced; what was counted stays counted
    }
    h = WAVEHDR{};
    h.lpData = block;
    h.dwBufferLength = static_cast<std::uint32_t>(size);
    failed = waveInPrepareHeader(deviceId_, &h, kHeaderSize) != MMSYSERR_NOERROR;
    if (failed) {
      FreeBlock(block);
      h = WAVEHDR{};
      break;
    }
    ++FBufferCount;
    failed = !AddBuffer(FBufferCount - 1);
  }
  if (onOpen_) onOpen_(this);
}

int TOrvantaIn::SlotOf(LPARAM header) const {
  for (int k = 0; k < FBufferCount; ++k)
    if (reinterpret_cast<LPARAM>(&FHeaders[static_cast<std::size_t>(k)]) == header) return k;
  return -1;
}

bool TOrvantaIn::AddBuffer(int slot) {
  if (waveInAddBuffer(deviceId_, &FHeaders[static_cast<std::size_t>(slot)], kHeaderSize) != MMSYSERR_NOERROR)
    return false;
  FQueuedAt[static_cast<std::size_t>(slot)] = ++FQueueClock;
  return true;
}

// Only a buffer the device gave back and that was not handled since: a
// forged notification, or a replayed one for a buffer whose re-add was
// refused, would hand out bytes that are not new.
bool TOrvantaIn::IsBack(int slot) const {
  return (HeaderFlags(FHeaders[static_cast<std::size_t>(slot)]) & (WHDR_DONE | WHDR_INQUEUE)) == WHDR_DONE;
}

void TOrvantaIn::HandleData(WPARAM device, LPARAM header) {
  // A notification from a device closed since (its buffers are released) or
  // for a header that is not one of ours in use is not ours to handle.
  if (!FIsOpen || device != static_cast<WPARAM>(deviceId_)) return;
  const int slot = SlotOf(header);
  if (slot < 0) return;
  // The device gives buffers back in the order they were queued. A
  // notification that overtook an earlier buffer's (forged, or replayed
  // early) must not reorder the bytes: the buffers queued before it and
  // already back go first, and their own notifications then find them gone.
  // A handler that pumps messages may handle this one itself meanwhile.
  while (IsBack(slot)) {
    int oldest = slot;
    for (int k = 0; k < FBufferCount; ++k)
      if (IsBack(k) && FQueuedAt[static_cast<std::size_t>(k)] < FQueuedAt[static_cast<std::size_t>(oldest)])
        oldest = k;
    if (!Deliver(oldest) || oldest == slot) return;
  }
}

bool TOrvantaIn::Deliver(int slot) {
  WAVEHDR& h = FHeaders[static_cast<std::size_t>(slot)];
  h.dwFlags &= ~WHDR_DONE;

  const std::uint64_t generation = generation_;
  const auto n = static_cast<std::int32_t>(h.dwBytesRecorded);
  if (n > 0) {
    streamPosition_ = nextPosition_;
    nextPosition_ += n;
    if (onData_) onData_(this, h.lpData, n);
  }
  // The handler may have closed (and even reopened) the component: the block
  // it was lent is then released and must not go back to a device.
  if (generation != generation_) return false;
  if (waveInPrepareHeader(deviceId_, &h, kHeaderSize) == MMSYSERR_NOERROR) AddBuffer(slot);
  return true;
}

void TOrvantaIn::ReleaseBuffers() {
  while (FBufferCount > 0) {
    WAVEHDR& h = FHeaders[static_cast<std::size_t>(FBufferCount - 1)];
    // Only a buffer the service has let go of may be freed, whatever a
    // refusal says; the next Close (or the destructor) tries again.
    if (waveInUnprepareHeader(deviceId_, &h, kHeaderSize) != MMSYSERR_NOERROR) return;
    FreeBlock(h.lpData);
    h = WAVEHDR{};
    --FBufferCount;
  }
}

void TOrvantaIn::Close() {
  AssertGuiThread();
  const bool wasActive = FIsStarted || FIsOpen;
  if (FIsStarted) FIsStarted = waveInStop(deviceId_) != MMSYSERR_NOERROR;
  // Reset even when the start was refused: the device still holds the
  // buffers queued by the open notification.
  if (wasActive) waveInReset(deviceId_);
  if (!FIsOpen) return;
  ++generation_;
  ReleaseBuffers();
  FIsOpen = waveInClose(deviceId_) != MMSYSERR_NOERROR;
  if (!FIsOpen) {
    // A closed device records nothing and holds nothing, whatever an
    // earlier refused stop left in the flag.
    FIsStarted = false;
    FreeBuffers();
  }
}

void TOrvantaIn::FreeBuffers() {
  while (FBufferCount > 0) {
    WAVEHDR& h = FHeaders[static_cast<std::size_t>(--FBufferCount)];
    FreeBlock(h.lpData);
    h = WAVEHDR{};
  }
}

std::string TOrvantaIn::ServingDevice() const { return FIsOpen ? AudioServingDevice(deviceId_) : std::string(); }

void TOrvantaIn::WndProc(TMessage& message) {
  switch (message.Msg) {
    case MM_WIM_OPEN:
      QueueBuffers(message.WParam);
      break;
    case MM_WIM_DATA:
      HandleData(message.WParam, message.LParam);
      break;
    case MM_WIM_OVERRUN:
      // The device's running total of lost bytes: only what is new counts,
      // and it comes just before the next buffer's first byte.
      if (FIsOpen && message.WParam == static_cast<WPARAM>(deviceId_)) {
        const std::int64_t lost = RunningTotalStep(droppedBytes_, message.LParam);
        droppedBytes_ += lost;
        nextPosition_ += lost;
      }
      break;
    case MM_WIM_DEVICE:
      detail::TellDeviceChange(*this, message.WParam, message.LParam);
      break;
    case MM_WIM_ERROR:
      detail::TellFailure(*this, message.WParam, message.LParam);
      break;
    case detail::kErrorNotice:
      detail::TellPending(*this, *errors_);
      break;
    case MM_WIM_CLOSE:
      if (onClose_) onClose_(this);
      break;
    default:
      message.Result = DefWindowProc(FWindowHandle, message.Msg, message.WParam, message.LParam);
  }
}

}  // namespace orvanta
