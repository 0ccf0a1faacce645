/*
 * Reports audio device changes by comparing listings. While active, a watch posts to the
 * component's window; each such message makes a new listing, which is diffed against the stored
 * one, and the handler gets one call per difference.
 */
#include "orvanta.h"
#include "platform/device_watch.h"

namespace orvanta {

using namespace platform;

namespace {

constexpr UINT kDevicesChanged = WM_USER + 1;

TOVDeviceChange ChangeOf(const DeviceChange& c) {
  // Indexed by the platform enum's numeric value, so the order must match: kind 1 becomes
  // dcRemoved.
  static constexpr TOVDeviceChangeKind kKinds[] = {dcAdded, dcRemoved, dcDefaultMoved, dcBackendChanged};
  static constexpr TOVDirection kDirections[] = {drNone, drInput, drOutput};
  return TOVDeviceChange{kKinds[static_cast<int>(c.kind)], kDirections[static_cast<int>(c.direction)], c.name,
                         c.description, c.text};
}

}  // namespace

TOrvantaDevices::TOrvantaDevices(TComponent* owner) : TComponent(owner) {
  FWindowHandle = AllocateHWnd([this](TMessage& m) { WndProc(m); });
}

TOrvantaDevices::~TOrvantaDevices() {
  SetActive(false);
  DeallocateHWnd(FWindowHandle);
}

void TOrvantaDevices::SetActive(bool value) {
  AssertGuiThread();
  if (value == active_) return;
  active_ = value;
  ++generation_;
  if (!value) {
    StopDeviceWatch(FWindowHandle);
    return;
  }
  // Watching before the first listing: a change between the two is not lost.
  StartDeviceWatch(FWindowHandle, kDevicesChanged);
  devices_ = ListAudioDevices();
}

void TOrvantaDevices::Refresh() {
  AudioDeviceList now = ListAudioDevices();
  const std::vector<DeviceChange> changes = DiffDeviceLists(devices_, now);
  // Stored before any handler runs, so a nested Refresh does not report these changes again.
  devices_ = std::move(now);
  const std::uint64_t generation = generation_;
  for (const DeviceChange& c : changes) {
    // A handler may clear onChange_ or switch the watch off, even off and on again; the remaining
    // changes are then dropped.
    if (!onChange_ || generation != generation_) return;
    onChange_(this, ChangeOf(c));
  }
}

void TOrvantaDevices::WndProc(TMessage& message) {
  if (message.Msg == kDevicesChanged) {
    // A message posted before the watch stopped may still arrive.
    if (active_) Refresh();
    return;
  }
  message.Result = DefWindowProc(FWindowHandle, message.Msg, message.WParam, message.LParam);
}

}  // namespace orvanta
