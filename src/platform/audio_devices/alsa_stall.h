// Tests: the next ALSA device thread to come round sleeps once for `ms`,
// as one that the scheduler left behind would, so that its device
// overruns or runs dry meanwhile and the counters can be checked.
#pragma once

namespace platform::audio::alsa {

void StallADeviceThread(int ms);

}  // namespace platform::audio::alsa
