// The virtual backend: a sound device that keeps time by a clock, for runs
// where no sound server answers and for tests.
//
// Input plays ORVANTA_VIRTUAL_INPUT (raw bytes in the stream's format, from
// its start at each open) and then silence, or a built-in test signal when
// the variable is unset. Output consumes queued bytes at the format's byte
// rate and appends what it played to ORVANTA_VIRTUAL_OUTPUT when set.
// It offers one input and one output device (number 0), and tests may list
// more (virtual_clock::AddDevice); every listed device opens and behaves
// alike. A stream opened on the default follows it when it moves (and is
// told so, as a server moves one); a stream opened by number loses its
// device when it is removed.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "../audio_backend.h"

namespace platform::audio {

std::unique_ptr<Backend> CreateVirtualBackend(std::string& whyNot);

namespace virtual_clock {
// Manual: time moves only through Advance, on the caller's thread, so tests
// are deterministic. Real (the default): a device thread moves it.
void UseManualClock(bool manual);
// Moves the manual clock on; the streams record and play what falls due.
void Advance(std::chrono::microseconds step);
// Every open virtual stream dies at once, as when a sound server goes away
// (or, with DeviceGone, as when the device does).
void FailOpenStreams(const std::string& why, FailureKind kind = FailureKind::ServerGone);
// The next `bytes` that every open input records are lost on the way, as a
// sound server reports a gap: the input skips them and says so.
void LoseInputOnTheWay(std::size_t bytes);
// The "server" dies: every open stream fails with ServerGone, and opens and
// the device list find nothing until RestoreServer.
void KillServer(const std::string& why);
void RestoreServer();
}  // namespace virtual_clock

// Device list changes, for tests: each acts at once and tells a watch
// (Backend::WatchDevices) on the caller's thread. Every new virtual backend
// starts again with the built-in input and output. Added devices are listed
// only: opening still takes number 0 (or the default).
namespace virtual_clock {
// Lists a device after the others of its direction; the default when it is
// the only one. False when one of that name is listed.
bool AddDevice(Direction direction, const std::string& name, const std::string& description);
// False when none has that name. Removing the default makes the first left
// the default.
bool RemoveDevice(Direction direction, const std::string& name);
// Makes the named device the default of its direction; false when none has that name.
bool SetDefaultDevice(Direction direction, const std::string& name);
}  // namespace virtual_clock

}  // namespace platform::audio
