// The virtual backend: a sound device that keeps time by a clock, for runs
// where no sound server answers and for tests.
//
// Input plays ORVANTA_VIRTUAL_INPUT (raw bytes in the stream's format, from
// its start at each open) and then silence, or a built-in test signal when
// the variable is unset. Output consumes queued bytes at the format's byte
// rate and appends what it played to ORVANTA_VIRTUAL_OUTPUT when set.
// It offers one input and one output device (number 0).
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

}  // namespace platform::audio
