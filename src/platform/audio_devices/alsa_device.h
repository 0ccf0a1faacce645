// The alsa backend: libasound's PCMs, for machines without a sound server.
// The mapper is the "default" PCM; devices 0..9 are those alsa_names.h lists.
#pragma once

#include <memory>
#include <string>

#include "../audio_backend.h"

namespace platform::audio {

// Null, with the reason, when libasound has no usable configuration.
std::unique_ptr<Backend> CreateAlsaBackend(std::string& whyNot);
// The same, only when the default PCM opens one way or the other (a try,
// closed at once): what serves a machine where no sound server answers.
std::unique_ptr<Backend> CreateAlsaBackendIfItOpens(std::string& whyNot);

}  // namespace platform::audio
