// What both components do about which device serves them: the choice by
// name or number at Open, the recovery time handed to the service, and the
// service's news that the serving device changed.
#pragma once

#include <cstdint>
#include <string>

#include "orvanta.h"

namespace orvanta::detail {

// The device number to open: the named device when `name` is set ("default"
// names the default device), else `device`'s number. False, with a reason,
// when no device of that name is there now.
bool ChooseDevice(const std::string& name, TOVDev device, bool input, std::uint32_t& id, std::string& why);

// After a successful open: how long the service tries to open the device
// again when it or its server goes away (milliseconds; 0 or less: never).
void SetRecovery(std::int32_t handle, std::int32_t milliseconds);

// MM_WIM_DEVICE or MM_WOM_DEVICE arrived: OnDeviceChange, for the device
// open now only.
template <class Component>
void TellDeviceChange(Component& c, platform::WPARAM device, platform::LPARAM how) {
  if (!c.IsOpen() || device != static_cast<platform::WPARAM>(c.DeviceID())) return;
  TOVServingChange change = scMoved;
  switch (how) {
    case platform::kDeviceLost: change = scDeviceLost; break;
    case platform::kServerLost: change = scServerLost; break;
    case platform::kDeviceBack: change = scRecovered; break;
    case platform::kDeviceMoved: change = scMoved; break;
    default: return;
  }
  if (const TOVDeviceEvent& handler = c.OnDeviceChange()) handler(&c, change);
}

}  // namespace orvanta::detail
