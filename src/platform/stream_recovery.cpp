#include "stream_recovery.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "audio_backend.h"
#include "messages.h"
#include "service_stream.h"

namespace platform::recovery {
namespace {

using audio::Direction;

constexpr UINT kRecover = WM_USER + 1;  // wParam: the handle
constexpr UINT kTick = WM_USER + 2;
constexpr auto kRetryEvery = std::chrono::milliseconds(100);

std::atomic<HWND> window{0};
std::atomic<bool> tickPending{false};

struct State {
  std::function<ServiceStream*(std::int32_t)> find;
  std::vector<std::int32_t> recovering;  // GUI thread only
};
State& Recovery() {
  static auto* s = new State;
  return *s;
}

// One tick at a time, from a short-lived thread: nothing keeps running
// while no stream recovers.
void TickLater() {
  if (tickPending.exchange(true)) return;
  std::thread([] {
    std::this_thread::sleep_for(kRetryEvery);
    tickPending = false;
    PostMessage(window.load(), kTick, 0, 0);
  }).detach();
}

// The number of the device with the stream's pinned name, in the list the
// backend has now; false while no such device is there.
bool FindPinned(ServiceStream& s, std::uint32_t& id) {
  AudioDeviceList list;
  s.backend->ListDevices(list);
  const auto& devices = s.direction == Direction::Input ? list.inputs : list.outputs;
  for (std::size_t k = 0; k < devices.size(); ++k)
    if (devices[k].name == s.pinnedName) {
      id = static_cast<std::uint32_t>(k);
      return true;
    }
  return false;
}

std::uint64_t GapBytes(const ServiceStream& s, std::int64_t usec) {
  const std::uint64_t frames = static_cast<std::uint64_t>(std::max<std::int64_t>(usec, 0)) *
                               s.format.Format.nSamplesPerSec / 1000000u;
  return frames * s.frameBytes;
}

enum class Outcome { Waiting, Back, Done };

std::string Seconds(std::uint32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
  return text;
}

Outcome TryAgain(ServiceStream& s) {
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.IsRecovering()) return Outcome::Done;
  }
  // The dead stream goes here, on the GUI thread that made it.
  s.device.reset();
  std::uint32_t id = s.deviceId;
  const bool deviceThere = s.pinnedName.empty() || FindPinned(s, id);
  if (s.backend->NowMicros() - s.AwaitingSince() >= std::int64_t{s.recoveryMs} * 1000) {
    std::lock_guard<std::mutex> g(s.lock);
    s.GiveUp(std::string(deviceThere ? "it" : "the device") + " did not come back within " + Seconds(s.recoveryMs));
    return Outcome::Done;
  }
  if (!deviceThere) return Outcome::Waiting;
  {
    // The new stream's first calls count already.
    std::lock_guard<std::mutex> g(s.lock);
    s.state = s.StateBeforeLoss();
  }
  std::unique_ptr<audio::DeviceStream> device;
  s.reopening = true;
  const MMRESULT r = s.backend->Open(s.direction, id, s.format, s, device);
  s.reopening = false;
  bool recording = false;
  {
    std::lock_guard<std::mutex> g(s.lock);
    // A device that died while it opened is dropped with `device`; its
    // failure asked for another try.
    if (s.IsRecovering()) return Outcome::Waiting;
    if (r != MMSYSERR_NOERROR || !device) {
      s.SetStateBeforeLoss(s.state);
      s.state = ServiceStream::State::Recovering;
      return Outcome::Waiting;
    }
    s.Resume(GapBytes(s, s.backend->NowMicros() - s.LostAt()));
    recording = s.state == ServiceStream::State::Recording;
  }
  s.device = std::move(device);
  if (s.direction == Direction::Input && recording) s.device->Start();
  if (s.direction == Direction::Output) s.device->Wake();
  PostMessage(s.window, s.direction == Direction::Input ? MM_WIM_DEVICE : MM_WOM_DEVICE,
              static_cast<WPARAM>(s.handle), kDeviceBack);
  return Outcome::Back;
}

void TryAll() {
  auto& list = Recovery().recovering;
  // A copy: opening a device may run the loop's other work, never ours, but
  // the list must not change under the walk.
  const std::vector<std::int32_t> handles = list;
  for (std::int32_t handle : handles) {
    ServiceStream* s = Recovery().find(handle);
    if (!s || TryAgain(*s) != Outcome::Waiting) std::erase(list, handle);
  }
  if (!list.empty()) TickLater();
}

void Handle(TMessage& m) {
  if (m.Msg == kRecover) {
    auto& list = Recovery().recovering;
    const auto handle = static_cast<std::int32_t>(m.WParam);
    if (std::find(list.begin(), list.end(), handle) == list.end()) list.push_back(handle);
    TryAll();
  } else if (m.Msg == kTick) {
    TryAll();
  }
}

}  // namespace

void Prepare(std::function<ServiceStream*(std::int32_t)> find) {
  if (window.load()) return;
  Recovery().find = std::move(find);
  window = AllocateHWnd(Handle);
}

void TryNow() { PostMessage(window.load(), kTick, 0, 0); }

void Ask(std::int32_t handle) { PostMessage(window.load(), kRecover, static_cast<WPARAM>(handle), 0); }

}  // namespace platform::recovery
