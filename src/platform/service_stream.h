// One open device of our waveform service: the queue of the caller's
// headers, the input's device buffer, the output's render position, and the
// notifications that tell the GUI thread what happened. The GUI thread owns
// the object and calls it under `lock`; a backend's device thread reaches
// it only through the StreamHost calls, which take the lock themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio_backend.h"
#include "device_ring.h"

namespace platform {

class ServiceStream final : public audio::StreamHost {
 public:
  // Ready: open, and for an input not recording (after the open or a reset).
  // Recording: an input between start and stop. Stopped: an input stopped,
  // not reset, since its last start; what the device recorded before the
  // stop and delivers after it counts as lost. Recovering: the device or
  // its server went away and the service tries to open it again; the
  // headers stay queued. Failed: the device died; every header came back
  // and later calls fail.
  enum class State { Ready, Recording, Stopped, Recovering, Failed };

  ServiceStream(audio::Direction d, std::int32_t h, HWND w, std::uint32_t frame)
      : direction(d), handle(h), window(w), frameBytes(frame) {}

  const audio::Direction direction;
  const std::int32_t handle;
  const HWND window;
  const std::uint32_t frameBytes;  // the format's nBlockAlign, at least 1
  std::unique_ptr<audio::DeviceStream> device;
  // What an open again needs (stream_recovery.cpp); set at the open, on the
  // GUI thread. pinnedName: the stable name of a device chosen by number.
  audio::Backend* backend = nullptr;
  std::uint32_t deviceId = WAVE_MAPPER;
  std::string pinnedName;
  WAVEFORMATEXTENSIBLE format{};

  std::mutex lock;  // guards everything below and the flags of queued headers
  State state = State::Ready;
  std::string why;  // Failed: the device's reason
  // How long a lost device is tried again, in milliseconds; 0: it fails at once.
  std::uint32_t recoveryMs = 0;
  // Set by the GUI thread around the open of a device after a loss.
  std::atomic<bool> reopening{false};

  // The GUI thread's calls; the caller holds the lock.
  void Queue(WAVEHDR* h);
  void BeginRecording() { state = State::Recording; }
  void EndRecording();   // stop: the buffer being filled comes back with what it holds
  void GiveBackEverything();  // reset: every header comes back, the device buffer empties
  bool IsFailed() const { return state == State::Failed; }
  bool IsRecovering() const { return state == State::Recovering; }
  // Recovering: the state to go back to, and for how long it was lost.
  State StateBeforeLoss() const { return beforeLoss_; }
  void SetStateBeforeLoss(State s) { beforeLoss_ = s; }
  // By the backend's clock (Backend::NowMicros).
  std::int64_t LostAt() const { return lostAt_; }
  // Since when the device is awaited: the first of losses that came soon
  // after each recovery.
  std::int64_t AwaitingSince() const { return awaitingSince_; }
  // Recovery gave up: the failure goes on as if there had been no recovery.
  void GiveUp(const std::string& reason);
  // A new device stream serves from now on, after `gapBytes` (whole frames)
  // that nobody recorded or played: counted as lost input or as an
  // underrun's silence.
  void Resume(std::uint64_t gapBytes);
  bool HasQueued() const { return head_ != nullptr; }
  // Input: the device buffer, allocated at the open (never by a device thread).
  void AllocateDeviceBuffer(std::size_t bytes) { ring_.Allocate(bytes); }

  // StreamHost: the device thread's calls.
  void Captured(const std::uint8_t* data, std::size_t n) override;
  void Lost(std::size_t n) override;
  long long BytesToNextHeader() override;
  std::size_t Render(std::uint8_t* out, std::size_t max) override;
  void Played(std::uint64_t played) override;
  void Underrun(std::uint64_t silence) override;
  void Failed(const std::string& reason, audio::FailureKind kind) override;
  void Moved() override;
  bool Reopening() const override { return reopening; }

 private:
  void Append(WAVEHDR* h);
  void GiveBackHead();
  void GiveBackAll();
  std::size_t Fill(const std::uint8_t* data, std::size_t n);
  // Input: the bytes of a header's block that hold whole frames.
  std::uint32_t Capacity(const WAVEHDR& h) const { return h.dwBufferLength - h.dwBufferLength % frameBytes; }
  void AnnounceLoss();
  void Drain();
  void FailNow(const std::string& reason, audio::FailureKind kind);
  void BeginRecovery(const std::string& reason, audio::FailureKind kind);

  WAVEHDR* head_ = nullptr;  // queued headers, linked through lpNext
  WAVEHDR* tail_ = nullptr;
  // Output: the first header not wholly rendered, and how much of it was.
  WAVEHDR* renderCursor_ = nullptr;
  std::uint32_t renderOffset_ = 0;
  std::uint64_t rendered_ = 0;  // output: bytes handed to the device
  // Output: where in the rendered bytes the head begins. Headers render back
  // to back, so each one's end follows from it: no field of the caller's
  // (a 32-bit one on 32-bit builds) has to keep a position.
  std::uint64_t headStart_ = 0;
  std::uint64_t underrunTotal_ = 0;  // output: silence bytes plus one per underrun
  // Input: the device's buffer. It holds bytes only while no header is
  // queued, so a gap (its oldest bytes overwritten) always falls just before
  // the first byte of the next header it fills.
  DeviceRing ring_;
  std::uint64_t pendingLoss_ = 0;  // input: lost and not yet announced
  std::uint64_t lostTotal_ = 0;    // input: announced since the open
  // Output: the last Played count, and what the device that serves now
  // started from (each device counts from 0).
  std::uint64_t lastPlayed_ = 0;
  std::uint64_t playedBase_ = 0;
  // Recovering.
  State beforeLoss_ = State::Ready;
  std::int64_t lostAt_ = 0;
  std::int64_t awaitingSince_ = 0;
  std::optional<std::int64_t> resumedAt_;
  audio::FailureKind lostKind_ = audio::FailureKind::ServerGone;
  std::string lostWhy_;
};

}  // namespace platform
