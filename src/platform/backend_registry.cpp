// The one place that knows which backends exist and which one serves.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio_backend.h"
#ifndef _WIN32  // on Windows the system's own service serves instead
#include "audio_devices/pulse_device.h"
#endif
#include "audio_devices/virtual_device.h"
#include "diagnostics.h"

namespace platform::audio {
namespace {

constexpr BackendEntry kBackends[] = {
#ifndef _WIN32
    {"pulse", CreatePulseBackend},
#endif
    {"virtual", CreateVirtualBackend},
};

// Answers every open with "no driver": what serves when the backend that
// ORVANTA_AUDIO asks for cannot.
class NoBackend final : public Backend {
 public:
  const char* Name() const override { return "none"; }
  MMRESULT Open(Direction, std::uint32_t, const WAVEFORMATEXTENSIBLE&, StreamHost&,
                std::unique_ptr<DeviceStream>&) override {
    return MMSYSERR_NODRIVER;
  }
  void ListDevices(AudioDeviceList&) override {}
};

std::unique_ptr<Backend> Create(const char* name, std::string& whyNot) {
  for (const BackendEntry& e : kBackends)
    if (!std::strcmp(e.name, name)) return e.create(whyNot);
  whyNot = "unknown audio backend (the choices:";
  for (const BackendEntry& e : kBackends) whyNot += std::string(" ") + e.name;
  whyNot += ")";
  return nullptr;
}

std::string& Fallback() {
  static auto* reason = new std::string;
  return *reason;
}

std::unique_ptr<Backend> Choose() {
  Fallback().clear();
  std::string why;
  const char* asked = std::getenv("ORVANTA_AUDIO");
  if (asked && *asked) {
    if (auto b = Create(asked, why)) return b;
    ReportError(std::string("ORVANTA_AUDIO=") + asked + ": " + why + "; no sound device can be opened");
    return std::make_unique<NoBackend>();
  }
  if (auto b = Create("pulse", why)) return b;
  Fallback() = "no sound server answered (" + why + "); the virtual sound device serves instead";
  ReportError("no sound server answered (" + why + "); using the virtual sound device");
  return Create("virtual", why);
}

std::unique_ptr<Backend>& Current() {
  static auto* b = new std::unique_ptr<Backend>;
  return *b;
}

// Backends that served once and may still serve open streams: never freed.
std::vector<std::unique_ptr<Backend>>& Retired() {
  static auto* r = new std::vector<std::unique_ptr<Backend>>;
  return *r;
}

// The virtual device took over because no server answered: a server that
// answers now serves every open from here on (at most one try a second).
void TryServerAgain() {
  using Clock = std::chrono::steady_clock;
  static Clock::time_point lastTry{};
  if (Fallback().empty() || Clock::now() - lastTry < std::chrono::seconds(1)) return;
  lastTry = Clock::now();
  std::string why;
  auto server = Create("pulse", why);
  if (!server) return;
  Retired().push_back(std::move(Current()));
  Current() = std::move(server);
  Fallback().clear();
}

}  // namespace

std::int64_t Backend::NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch()).count();
}

Backend& CurrentBackend() {
  if (!Current()) Current() = Choose();
  else TryServerAgain();
  return *Current();
}

void ResetBackendChoice() {
  Current().reset();
  Fallback().clear();
}

const std::string& FallbackReason() { return Fallback(); }

}  // namespace platform::audio
