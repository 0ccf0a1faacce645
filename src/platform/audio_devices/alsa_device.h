// The alsa backend: libasound's PCMs, for machines without a sound server.
// The mapper is the "default" PCM; devices 0..9 are those alsa_names.h lists.
#pragma once

#include <memory>
#include <string>

#include "../audio_backend.h"

namespace platform::audio {

// Null, with the reason, when libasound has no usable configuration.
std::unique_ptr<Backend> CreateAlsaBackend(std::string& whyNot);

}  // namespace platform::audio
