// The system's waveform devices on Windows, under their full names.
#pragma once

#include "audio_service.h"

namespace platform {

// Fills `list` with the system's devices (backend "winmm"), in its order.
void ListSystemDevices(AudioDeviceList& list);

}  // namespace platform
