// The server tells a subscribed context of every sink, source and server
// change. While no server answers, a timer of the loop tries again twice a
// second, so that one that comes back is noticed without anyone opening.
#include "pulse_device_watch.h"

#include <string>

namespace platform::audio::pulse {

namespace {

constexpr pa_usec_t kRetryUsec = 500 * PA_USEC_PER_MSEC;
// A context still on its way after this many retries is given up on, as
// Ready gives up on a server that does not answer.
constexpr int kConnectingRetries = static_cast<int>(Connection::kAnswerTimeout.count() / 500);

constexpr auto kFacilities = static_cast<pa_subscription_mask_t>(
    PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);

}  // namespace

DeviceWatch::~DeviceWatch() { Watch({}); }

void DeviceWatch::Watch(std::function<void()> changed) {
  LoopLock lock(connection_.Loop());
  const bool was = static_cast<bool>(changed_);
  changed_ = std::move(changed);
  if (changed_ && !was) Begin();
  if (!changed_ && was) End();
}

void DeviceWatch::Begin() {
  connection_.Listen(this);
  // Every new context is subscribed again: one made after a server restart
  // knows nothing of the last one's subscription.
  connection_.SetReadyHook([this](pa_context* context) {
    Subscribe(context);
    connected_ = true;
    connectingTicks_ = 0;
    Tell();  // a server that came back may hold other devices
  });
  connected_ = false;
  if (pa_context* context = connection_.Current()) {
    Subscribe(context);
    connected_ = true;
  } else {
    Retry();
  }
}

void DeviceWatch::End() {
  connection_.Unlisten(this);
  connection_.SetReadyHook({});
  if (retry_) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_.Loop());
    api->time_free(retry_);
    retry_ = nullptr;
  }
  if (pa_context* context = connection_.Current()) {
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    if (pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_NULL, nullptr, nullptr))
      pa_operation_unref(op);
  }
  connected_ = false;
}

void DeviceWatch::Subscribe(pa_context* context) {
  pa_context_set_subscribe_callback(context, OnEvent, this);
  // No callback for the answer, so nothing outlives us in the operation.
  if (pa_operation* op = pa_context_subscribe(context, kFacilities, nullptr, nullptr)) pa_operation_unref(op);
}

void DeviceWatch::OnEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
  const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // A sink's or source's own changes (volume, suspension) leave the list as
  // it was; a server change is a default that moved.
  if (facility != PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) return;
  static_cast<DeviceWatch*>(userdata)->Tell();
}

// The context failed: the server went away (or, while retrying, is still away).
void DeviceWatch::ConnectionFailing() {
  if (connected_) {
    connected_ = false;
    Tell();
  }
  ArmRetry();
}

void DeviceWatch::ArmRetry() {
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_.Loop());
  struct timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, kRetryUsec);
  if (retry_) api->time_restart(retry_, &when);
  else retry_ = api->time_new(api, &when, OnRetry, this);
}

void DeviceWatch::OnRetry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  static_cast<DeviceWatch*>(userdata)->Retry();
}

void DeviceWatch::Retry() {
  if (connected_) return;
  if (connection_.Alive() && ++connectingTicks_ < kConnectingRetries) {
    ArmRetry();  // still on its way: its answer comes through the ready hook
    return;
  }
  connectingTicks_ = 0;
  std::string whyNot;
  // A refusal comes back through ConnectionFailing, or not at all when the
  // connect failed at once; the timer is armed either way.
  connection_.Connect(whyNot);
  ArmRetry();
}

}  // namespace platform::audio::pulse
