#include "device_choice.h"

#include <algorithm>

namespace orvanta::detail {

using namespace platform;

bool ChooseDevice(const std::string& name, TOVDev device, bool input, std::uint32_t& id, std::string& why) {
  id = DeviceIdFor(device);
  if (name.empty()) return true;
  if (name == "default") {
    id = WAVE_MAPPER;
    return true;
  }
  const AudioDeviceList list = ListAudioDevices();
  const auto& devices = input ? list.inputs : list.outputs;
  // The ten numbers reach the first ten devices only.
  const std::size_t reachable = std::min<std::size_t>(devices.size(), 10);
  for (std::size_t k = 0; k < reachable; ++k)
    if (devices[k].name == name) {
      id = static_cast<std::uint32_t>(k);
      return true;
    }
  why = std::string("no sound ") + (input ? "input" : "output") + " named '" + name + "' is there" +
        (devices.size() > 10 ? " among the first ten" : "") + " (orvanta devices lists them)";
  return false;
}

void SetRecovery(std::int32_t handle, std::int32_t milliseconds) {
  // The system's service on Windows cannot: its answer changes nothing here.
  AudioSetRecoveryTime(handle, static_cast<std::uint32_t>(std::max(milliseconds, 0)));
}

}  // namespace orvanta::detail
