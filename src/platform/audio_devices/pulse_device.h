// The pulse backend: a PulseAudio (or PipeWire's PulseAudio side) server.
#pragma once

#include <memory>
#include <string>

#include "../audio_backend.h"

namespace platform::audio {

// Null, with the reason, when no server answers.
std::unique_ptr<Backend> CreatePulseBackend(std::string& whyNot);

// Whether the server a pulse backend reached is PipeWire's PulseAudio side.
bool PulseServerIsPipeWire(Backend& backend);

}  // namespace platform::audio
