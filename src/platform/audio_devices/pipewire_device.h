// The pipewire backend: a PipeWire daemon, reached natively (libpipewire).
// The mapper is the daemon's default; devices 0..9 are its sinks, and its
// sources with the sinks' monitors, in the order they were made.
#pragma once

#include <memory>
#include <string>

#include "../audio_backend.h"

namespace platform::audio {

// Null, with the reason, when no PipeWire daemon answers.
std::unique_ptr<Backend> CreatePipeWireBackend(std::string& whyNot);

}  // namespace platform::audio
