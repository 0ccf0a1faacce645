// The one place that knows which backends exist and which one serves.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "audio_backend.h"
#ifndef _WIN32  // on Windows the system's own service serves instead
#include "audio_devices/alsa_device.h"
#include "audio_devices/pulse_device.h"
#endif
#ifdef ORVANTA_HAVE_PIPEWIRE
#include "audio_devices/pipewire_device.h"
#endif
#include "audio_devices/virtual_device.h"
#include "diagnostics.h"

namespace platform::audio {
namespace {

// Without ORVANTA_AUDIO: a sound server when one answers (pipewire when it
// is PipeWire's, else pulse), else alsa when its default device opens, else
// virtual.
constexpr BackendEntry kBackends[] = {
#ifndef _WIN32
    {"pulse", CreatePulseBackend},
#ifdef ORVANTA_HAVE_PIPEWIRE
    {"pipewire", CreatePipeWireBackend},
#endif
    {"alsa", CreateAlsaBackend},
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

// Whether what serves was chosen because no server answered: a server that
// answers later serves instead.
bool& WithoutServer() {
  static bool without = false;
  return without;
}

// The server that answers: PipeWire's daemon natively, two graph periods
// from the device, where its PulseAudio side answered; any other server
// through pulse. Null, with the reason, when none answers.
std::unique_ptr<Backend> CreateServerBackend(std::string& whyNot) {
  auto pulse = Create("pulse", whyNot);
#ifdef ORVANTA_HAVE_PIPEWIRE
  if (pulse && PulseServerIsPipeWire(*pulse)) {
    std::string nativeWhy;
    if (auto native = Create("pipewire", nativeWhy)) return native;
  }
#endif
  return pulse;
}

std::unique_ptr<Backend> Choose() {
  Fallback().clear();
  WithoutServer() = false;
  std::string why;
  const char* asked = std::getenv("ORVANTA_AUDIO");
  if (asked && *asked) {
    if (auto b = Create(asked, why)) return b;
    ReportError(std::string("ORVANTA_AUDIO=") + asked + ": " + why + "; no sound device can be opened");
    return std::make_unique<NoBackend>();
  }
  if (auto b = CreateServerBackend(why)) return b;
  WithoutServer() = true;
#ifndef _WIN32
  std::string alsaWhy;
  if (auto b = CreateAlsaBackendIfItOpens(alsaWhy)) return b;
  why += "; " + alsaWhy;
#endif
  Fallback() = "no sound server answered (" + why + "); the virtual sound device serves instead";
  ReportError("no sound server answered (" + why + "); using the virtual sound device");
  return Create("virtual", why);
}

std::unique_ptr<Backend>& Current() {
  static auto* b = new std::unique_ptr<Backend>;
  return *b;
}

// Who watches the devices, whichever backend serves.
std::function<void()>& Watcher() {
  static auto* changed = new std::function<void()>;
  return *changed;
}

// The backend that serves from now on, watched as the last one was.
void Serve(std::unique_ptr<Backend> backend) {
  Current() = std::move(backend);
  if (Watcher()) {
    Current()->WatchDevices(Watcher());
    Watcher()();  // another backend serves: its list is another one
  }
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
  if (!WithoutServer() || Clock::now() - lastTry < std::chrono::seconds(1)) return;
  lastTry = Clock::now();
  std::string why;
  auto server = CreateServerBackend(why);
  if (!server) return;
  Current()->WatchDevices({});
  Retired().push_back(std::move(Current()));
  Fallback().clear();
  WithoutServer() = false;
  Serve(std::move(server));
}

}  // namespace

std::int64_t Backend::NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch()).count();
}

Backend& CurrentBackend() {
  if (!Current()) Serve(Choose());
  else TryServerAgain();
  return *Current();
}

void ResetBackendChoice() {
  Current().reset();  // a backend stops its watch as it goes
  Fallback().clear();
  WithoutServer() = false;
  // Lets the watcher list again, which chooses the next backend.
  if (Watcher()) Watcher()();
}

void WatchCurrentBackend(std::function<void()> changed) {
  Watcher() = std::move(changed);
  if (Current()) Current()->WatchDevices(Watcher());
  else if (Watcher()) CurrentBackend();  // watched as it is chosen
  // Stopping chooses no backend: none may be wanted any more.
}

const std::string& FallbackReason() { return Fallback(); }

}  // namespace platform::audio
