// Watches a pulse server's sinks, sources and defaults for the backend's
// WatchDevices, and keeps trying to reach a server that went away.
#pragma once

#include <functional>

#include "pulse_connection.h"

namespace platform::audio::pulse {

class DeviceWatch final : private FailureListener {
 public:
  explicit DeviceWatch(Connection& connection) : connection_(connection) {}
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // GUI thread, without the loop's lock. `changed` runs on the loop's
  // thread; empty stops the watch, after which it never runs again.
  void Watch(std::function<void()> changed);

 private:
  void Begin();
  void End();
  void Subscribe(pa_context* context);
  void Tell() { if (changed_) changed_(); }
  void ConnectionFailing() override;
  void ArmRetry();
  void Retry();
  static void OnEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata);
  static void OnRetry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata);

  Connection& connection_;
  std::function<void()> changed_;
  pa_time_event* retry_ = nullptr;
  bool connected_ = false;
  int connectingTicks_ = 0;  // retries that found the same context still on its way
};

}  // namespace platform::audio::pulse
