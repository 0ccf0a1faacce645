#include "pulse_device.h"

namespace platform::audio {

std::unique_ptr<Backend> CreatePulseBackend(std::string& whyNot) {
  whyNot = "the pulse backend is not built yet";
  return nullptr;
}

}  // namespace platform::audio
