// Devices that come and go while a program runs: a window hears when the
// device list or a default may have changed, and DiffDeviceLists says how.
//
// Threads: StartDeviceWatch and StopDeviceWatch belong to the GUI thread;
// the messages arrive there, posted. DiffDeviceLists is pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio_service.h"
#include "messages.h"

namespace platform {

// From now on `window` gets `message` (posted, wParam and lParam 0) whenever
// the device list or a default may have changed, or the sound server went
// away or came back: list the devices again (ListAudioDevices) and compare.
// A burst of changes may come as one message, and a message may change
// nothing. Any number of windows may watch; a window that is destroyed stops.
// False for a null window.
bool StartDeviceWatch(HWND window, UINT message);
// Stops every watch of the window; harmless when it has none.
void StopDeviceWatch(HWND window);

enum class DeviceChangeKind : std::uint8_t { Added, Removed, DefaultMoved, BackendChanged };
enum class DeviceDirection : std::uint8_t { None, Input, Output };

struct DeviceChange {
  DeviceChangeKind kind = DeviceChangeKind::Added;
  DeviceDirection direction = DeviceDirection::None;  // None for BackendChanged
  // The device added or removed, or the new default (empty: there is none
  // now); for BackendChanged the backend that serves now.
  std::string name;
  std::string description;
  std::string text;  // one line for people: "output added: hdmi (HDMI Audio)"
  bool operator==(const DeviceChange&) const = default;
};

// What changed from `before` to `after`: the backend first, then for inputs
// and then outputs the devices removed, those added (each in list order) and
// a default that moved. Devices are told apart by name.
std::vector<DeviceChange> DiffDeviceLists(const AudioDeviceList& before, const AudioDeviceList& after);

}  // namespace platform
