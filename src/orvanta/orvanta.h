// Orvanta: event-driven PCM capture and playback on the GUI thread.
//
// TOrvantaIn records into a fixed set of rotating buffers and lends each
// filled buffer to OnData; TOrvantaOut plays private copies of the blocks
// handed to Play and releases each once the device has played it;
// TOrvantaDevices tells when devices come and go.
//
// Threads: create, use and destroy the components on the thread that runs
// the message loop; every event fires there, from the loop, one at a time.
// Handlers may call any method of either component, Close included.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio_service.h"
#include "platform/component.h"
#include "platform/messages.h"

namespace orvanta {

using platform::TComponent;
using platform::TObject;
using platform::TMessage;

// Which device: the system's default, or a numbered one.
enum TOVDev : std::uint8_t {
  wvMapper, wvDevice0, wvDevice1, wvDevice2, wvDevice3, wvDevice4,
  wvDevice5, wvDevice6, wvDevice7, wvDevice8, wvDevice9,
};

// What a sample is: an integer (8-bit unsigned, 16, 24 or 32-bit signed
// little-endian) or a 32-bit IEEE float (little-endian, full scale +-1.0).
enum TOVSampleFormat : std::uint8_t { sfInteger, sfFloat };

using TOVIBuffers = std::uint8_t;     // 1 to 9
using TOVIBufferSize = std::int32_t;  // 16 and above

// What OnError tells. After ekDeviceGone or ekServerGone (the device or
// the whole sound server went away while open) the component is closed:
// every buffer or copy came back first, then OnError fires, then OnClose.
// ekRefused: an Open answered false (the format or the device was
// refused); nothing was open. ekVirtualDevice: no sound server answered,
// and the virtual device serves in its place; the component stays open.
enum TOVErrorKind : std::uint8_t { ekDeviceGone, ekServerGone, ekRefused, ekVirtualDevice };

using TNotifyEvent = std::function<void(TObject* sender)>;
// Fires on the GUI thread, once per failure, with a reason a person can read.
using TOVErrorEvent = std::function<void(TObject* sender, TOVErrorKind kind, const std::string& reason)>;

// What OnDeviceChange tells. scDeviceLost, scServerLost: the device or the
// whole server went away and the component waits for it to come back (for
// RecoveryTime; nothing records or plays meanwhile and ServingDevice is
// empty). scRecovered: a device serves again. scMoved: the server moved the
// stream to another device (the default moved). ServingDevice names the
// device that serves now.
enum TOVServingChange : std::uint8_t { scDeviceLost, scServerLost, scRecovered, scMoved };
using TOVDeviceEvent = std::function<void(TObject* sender, TOVServingChange change)>;

// How long, by default, a component waits for a lost device or server to
// come back before OnError (milliseconds).
constexpr std::int32_t kDefaultRecoveryTime = 10000;

namespace detail {
class PendingErrors;
}
using TOVDataEvent = std::function<void(TObject* sender, char* data, std::int32_t size)>;

// wvMapper and every byte above wvDevice9 give WAVE_MAPPER; wvDeviceN gives N.
std::uint32_t DeviceIdFor(TOVDev device);
// The format record for a component's properties. Integer samples of 8 or
// 16 bits in one or two channels, all bits valid, get the plain PCM record
// (cbSize 0) that they always had; every other format gets the extensible
// record (WAVE_FORMAT_EXTENSIBLE, cbSize 22): ValidBits (0: all of
// SampleBits) valid bits in containers of SampleBits, the standard speaker
// positions for 1 to 8 channels (none for other counts), and the PCM or
// IEEE float sub-format. In both, the low 16 bits of channels and SampleBits
// are taken, and the block alignment and byte rate derived from them as
// always (channels times bits, divided by 8, truncated). Pass &x.Format to
// the open calls: they read the extensible part when cbSize says so. A
// format that no device carries is still built; the open refuses it
// (platform::FormatRefusal says why).
platform::WAVEFORMATEXTENSIBLE BuildPcmFormat(std::int32_t channels, std::int32_t samples, std::int32_t SampleBits,
                                              TOVSampleFormat SampleFormat = sfInteger, std::int32_t ValidBits = 0);

class TOrvantaIn : public TComponent {
 public:
  static constexpr int kHeaderSlots = 9;

  explicit TOrvantaIn(TComponent* owner);
  // Closes; a device that still refuses is abandoned with the notification
  // window, so nothing stays allocated and no device keeps our buffers.
  ~TOrvantaIn() override;

  // Opens and starts the input device; true when recording started. Buffers
  // are queued when the open notification arrives. On an open component it
  // closes first (and answers false if the device refuses to close).
  bool Open();
  // Stops, gives back and releases every buffer, closes the device. A
  // buffer is freed only once the service has let go of it; what a refusal
  // leaves (IsOpen still true) the next Close tries again.
  void Close();

  std::int32_t channels() const { return channels_; }
  std::int32_t samples() const { return samples_; }
  std::int32_t SampleBits() const { return sampleBits_; }
  TOVSampleFormat SampleFormat() const { return sampleFormat_; }
  std::int32_t ValidBits() const { return validBits_; }
  TOVIBuffers MaxBuffers() const { return maxBuffers_; }
  TOVIBufferSize BufferSize() const { return bufferSize_; }
  TOVDev device() const { return device_; }
  std::int32_t DeviceID() const { return deviceId_; }
  // Bytes the device lost since the last Open because no buffer was back in
  // time to take them (its own buffer of about a second overflowed), or that
  // the sound server lost on the way. On Windows, whose service says nothing
  // of loss, an estimate from the clock: bytes the rate says should have come
  // and never did, in whole frames, counted only when the shortfall lasts
  // (a buffer handled late is no loss).
  std::int64_t DroppedBytes() const { return droppedBytes_; }
  // Where, in bytes since the last Open (lost ones included), the buffer
  // being delivered begins; read it inside OnData. When it is not where the
  // previous buffer ended, the bytes in between were lost. Exact for a gap
  // that a sound server reports (the buffer before it comes back early,
  // holding what was recorded up to the gap) and for an overflow of the
  // device's own buffer; bytes lost while others waited in that buffer are
  // placed before those.
  std::int64_t StreamPosition() const { return streamPosition_; }
  // The device by its stable name (ListAudioDevices, `orvanta devices`):
  // when set, it chooses the device in place of `device` ("default": the
  // default device). Taken at the next Open.
  const std::string& DeviceName() const { return deviceName_; }
  // The stable name of the device that serves now, the default's real name
  // included; empty while closed or while a lost device is awaited.
  std::string ServingDevice() const;
  // How long (milliseconds) an open component waits for its device or server
  // to come back when it goes away, before OnError; 0 (or less): it does not
  // wait. A component on the default device takes the default that comes
  // back; one on a chosen device, that same device (by name). The time lost
  // counts in DroppedBytes and StreamPosition. Taken at the next Open.
  std::int32_t RecoveryTime() const { return recoveryTime_; }
  const TNotifyEvent& OnOpen() const { return onOpen_; }
  const TOVDataEvent& OnData() const { return onData_; }
  const TNotifyEvent& OnClose() const { return onClose_; }
  const TOVErrorEvent& OnError() const { return onError_; }
  const TOVDeviceEvent& OnDeviceChange() const { return onDeviceChange_; }

  // Setters store the value and do nothing else; it takes effect at the
  // next Open (device, format) or open notification (MaxBuffers, BufferSize).
  // A buffer holds whole frames only: when BufferSize is not a multiple of
  // the frame (channels times SampleBits / 8 bytes), its last bytes stay
  // unused and OnData's size is always whole frames; a BufferSize below one
  // frame is refused by the device, so no buffer circulates.
  void SetChannels(std::int32_t value);
  void SetSamples(std::int32_t value);
  void SetSampleBits(std::int32_t value);
  void SetSampleFormat(TOVSampleFormat value);
  void SetValidBits(std::int32_t value);
  void SetMaxBuffers(TOVIBuffers value);
  void SetBufferSize(TOVIBufferSize value);
  void SetDevice(TOVDev value);
  void SetDeviceName(const std::string& value) { deviceName_ = value; }
  void SetRecoveryTime(std::int32_t value) { recoveryTime_ = value; }
  void SetOnOpen(TNotifyEvent handler) { onOpen_ = std::move(handler); }
  void SetOnData(TOVDataEvent handler) { onData_ = std::move(handler); }
  void SetOnClose(TNotifyEvent handler) { onClose_ = std::move(handler); }
  void SetOnError(TOVErrorEvent handler) { onError_ = std::move(handler); }
  void SetOnDeviceChange(TOVDeviceEvent handler) { onDeviceChange_ = std::move(handler); }

  // State, for tests and programs that want to show it.
  bool IsOpen() const { return FIsOpen; }
  bool IsStarted() const { return FIsStarted; }
  int BufferCount() const { return FBufferCount; }

  // The notification window's handler.
  void WndProc(TMessage& message);

 private:
  void QueueBuffers(platform::WPARAM device);
  void HandleData(platform::WPARAM device, platform::LPARAM header);
  int SlotOf(platform::LPARAM header) const;
  bool IsBack(int slot) const;
  bool AddBuffer(int slot);
  // Lends the slot's bytes to OnData and queues it again; false when the
  // handler closed the component.
  bool Deliver(int slot);
  void ReleaseBuffers();
  void FreeBuffers();  // only once the service holds none of them

  std::int32_t channels_ = 1;
  std::int32_t samples_ = 8000;
  std::int32_t sampleBits_ = 8;
  TOVSampleFormat sampleFormat_ = sfInteger;
  std::int32_t validBits_ = 0;
  TOVIBuffers maxBuffers_ = 2;
  TOVIBufferSize bufferSize_ = 2048;
  TOVDev device_ = wvMapper;
  std::int32_t deviceId_ = 0;
  std::int64_t droppedBytes_ = 0;
  std::int64_t streamPosition_ = 0;
  std::int64_t nextPosition_ = 0;  // just past the last byte delivered or lost
  TNotifyEvent onOpen_;
  TOVDataEvent onData_;
  TNotifyEvent onClose_;
  TOVErrorEvent onError_;
  TOVDeviceEvent onDeviceChange_;
  std::string deviceName_;
  std::int32_t recoveryTime_ = kDefaultRecoveryTime;
  std::unique_ptr<detail::PendingErrors> errors_;

  platform::HWND FWindowHandle = 0;
  bool FIsOpen = false;
  bool FIsStarted = false;
  std::int32_t FBufferCount = 0;
  std::array<platform::WAVEHDR, kHeaderSlots> FHeaders{};
  // When each slot was last queued: the device gives them back in that order.
  std::array<std::uint64_t, kHeaderSlots> FQueuedAt{};
  std::uint64_t FQueueClock = 0;
  // Bumped whenever the buffers are released, so that a handler that closed
  // (or reopened) the component is noticed when it returns.
  std::uint64_t generation_ = 0;
};

class TOrvantaOut : public TComponent {
 public:
  explicit TOrvantaOut(TComponent* owner);
  // Closes; a device that still refuses is abandoned with the notification
  // window, so nothing stays allocated and no device keeps our copies.
  ~TOrvantaOut() override;

  // Opens the output device; true on success. On an open component it
  // closes first (and answers false if the device refuses to close).
  bool Open();
  // Queues and writes a private copy of `size` bytes at `data`; true when
  // queued. Refused (false, nothing queued) when the device is not open,
  // size is negative, memory runs out, or the device refuses the write (a
  // copy the service will not let go of even then waits for Close). The
  // device refuses a block that is not a whole number of frames (channels
  // times SampleBits / 8 bytes), which would shift every frame after it.
  bool Play(const char* data, std::int32_t size);
  // Resets the device when copies are playing, releases every copy, closes.
  // A copy is freed only once the service has let go of it; what a refusal
  // leaves (IsOpen still true) the next Close tries again.
  void Close();
  // Unlinks and frees one queued copy once the service has let go of it (its
  // unprepare succeeded); a header not in the queue is neither read nor
  // freed. Answers whether copies remain queued.
  bool ReleaseBuffer(platform::WAVEHDR* header);

  std::int32_t channels() const { return channels_; }
  std::int32_t samples() const { return samples_; }
  std::int32_t SampleBits() const { return sampleBits_; }
  TOVSampleFormat SampleFormat() const { return sampleFormat_; }
  std::int32_t ValidBits() const { return validBits_; }
  TOVDev device() const { return device_; }
  std::int32_t DeviceID() const { return deviceId_; }
  // Since the last Open: how often the device ran dry between two blocks and
  // had to play silence until the next one came, and how many bytes of
  // silence that made. A pause made on purpose between blocks counts too.
  // On Windows, whose service says nothing of underruns, both are estimates
  // from the clock; a gap shorter than 20 ms is taken for its jitter.
  std::int64_t Underruns() const { return underruns_; }
  std::int64_t SilenceBytes() const { return silenceBytes_; }
  // As TOrvantaIn's. While a lost device is awaited, Play keeps queuing;
  // the copies play, in order, once a device serves again, and the time
  // lost counts as one underrun's silence.
  const std::string& DeviceName() const { return deviceName_; }
  std::string ServingDevice() const;
  std::int32_t RecoveryTime() const { return recoveryTime_; }
  const TNotifyEvent& OnOpen() const { return onOpen_; }
  const TNotifyEvent& OnDone() const { return onDone_; }
  const TNotifyEvent& OnClose() const { return onClose_; }
  const TOVErrorEvent& OnError() const { return onError_; }
  const TOVDeviceEvent& OnDeviceChange() const { return onDeviceChange_; }

  void SetChannels(std::int32_t value);
  void SetSamples(std::int32_t value);
  void SetSampleBits(std::int32_t value);
  void SetSampleFormat(TOVSampleFormat value);
  void SetValidBits(std::int32_t value);
  void SetDevice(TOVDev value);
  void SetDeviceName(const std::string& value) { deviceName_ = value; }
  void SetRecoveryTime(std::int32_t value) { recoveryTime_ = value; }
  void SetOnOpen(TNotifyEvent handler) { onOpen_ = std::move(handler); }
  void SetOnDone(TNotifyEvent handler) { onDone_ = std::move(handler); }
  void SetOnClose(TNotifyEvent handler) { onClose_ = std::move(handler); }
  void SetOnError(TOVErrorEvent handler) { onError_ = std::move(handler); }
  void SetOnDeviceChange(TOVDeviceEvent handler) { onDeviceChange_ = std::move(handler); }

  bool IsOpen() const { return FIsOpen; }
  bool IsPlaying() const { return FIsPlaying; }
  // Copies waiting in the queue (walks it).
  int QueuedCount() const;

  void WndProc(TMessage& message);

 private:
  void FreeQueue();  // only once the service holds none of the copies

  std::int32_t channels_ = 1;
  std::int32_t samples_ = 8000;
  std::int32_t sampleBits_ = 8;
  TOVSampleFormat sampleFormat_ = sfInteger;
  std::int32_t validBits_ = 0;
  TOVDev device_ = wvMapper;
  std::int32_t deviceId_ = 0;
  std::int64_t underruns_ = 0;
  std::int64_t silenceBytes_ = 0;
  TNotifyEvent onOpen_;
  TNotifyEvent onDone_;
  TNotifyEvent onClose_;
  TOVErrorEvent onError_;
  TOVDeviceEvent onDeviceChange_;
  std::string deviceName_;
  std::int32_t recoveryTime_ = kDefaultRecoveryTime;
  std::unique_ptr<detail::PendingErrors> errors_;

  platform::HWND FWindowHandle = 0;
  bool FIsOpen = false;
  bool FIsPlaying = false;
  platform::WAVEHDR* FQueueHead = nullptr;
};

// What TOrvantaDevices tells: a device added or removed, the default of a
// direction moved (to `name`; empty when there is none now), or another
// backend serves (its name in `name`, direction drNone).
enum TOVDeviceChangeKind : std::uint8_t { dcAdded, dcRemoved, dcDefaultMoved, dcBackendChanged };
enum TOVDirection : std::uint8_t { drNone, drInput, drOutput };
struct TOVDeviceChange {
  TOVDeviceChangeKind kind = dcAdded;
  TOVDirection direction = drNone;
  std::string name;
  std::string description;
  std::string text;  // one line for people: "output added: hdmi (HDMI Audio)"
};
using TOVDeviceChangeEvent = std::function<void(TObject* sender, const TOVDeviceChange& change)>;

// Watches the sound devices while Active: OnChange fires once per change (a
// device added or removed, a default that moved, the server gone or back,
// which removes or adds its devices), on the GUI thread, from the loop.
// A change is told against the list as it was last seen (Devices).
class TOrvantaDevices : public TComponent {
 public:
  explicit TOrvantaDevices(TComponent* owner);
  ~TOrvantaDevices() override;

  bool Active() const { return active_; }
  // True lists the devices (Devices) and starts watching; false stops.
  // A handler may set it; changes still to fire from that call then do not.
  void SetActive(bool value);
  // The devices as last seen while Active (by number, defaults marked).
  const platform::AudioDeviceList& Devices() const { return devices_; }
  const TOVDeviceChangeEvent& OnChange() const { return onChange_; }
  void SetOnChange(TOVDeviceChangeEvent handler) { onChange_ = std::move(handler); }

  // The notification window's handler.
  void WndProc(TMessage& message);

 private:
  void Refresh();

  bool active_ = false;
  platform::AudioDeviceList devices_;
  TOVDeviceChangeEvent onChange_;
  platform::HWND FWindowHandle = 0;
  std::uint64_t generation_ = 0;  // bumped by SetActive, so a handler's switch is noticed
};

}  // namespace orvanta
