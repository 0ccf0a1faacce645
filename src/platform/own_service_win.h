// Our own waveform service under the names that own_service_names_win.h
// gives it on Windows, where it serves the virtual device only.
#pragma once

#include "audio_service.h"

namespace platform {

MMRESULT own_waveInOpen(HWAVEIN* handle, std::uint32_t deviceId, const WAVEFORMATEX* format,
                        std::uintptr_t callback, std::uintptr_t instance, std::uint32_t flags);
MMRESULT own_waveInStart(HWAVEIN handle);
MMRESULT own_waveInStop(HWAVEIN handle);
MMRESULT own_waveInReset(HWAVEIN handle);
MMRESULT own_waveInClose(HWAVEIN handle);
MMRESULT own_waveInPrepareHeader(HWAVEIN handle, WAVEHDR* header, std::uint32_t size);
MMRESULT own_waveInUnprepareHeader(HWAVEIN handle, WAVEHDR* header, std::uint32_t size);
MMRESULT own_waveInAddBuffer(HWAVEIN handle, WAVEHDR* header, std::uint32_t size);
MMRESULT own_waveOutOpen(HWAVEOUT* handle, std::uint32_t deviceId, const WAVEFORMATEX* format,
                         std::uintptr_t callback, std::uintptr_t instance, std::uint32_t flags);
MMRESULT own_waveOutWrite(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size);
MMRESULT own_waveOutReset(HWAVEOUT handle);
MMRESULT own_waveOutClose(HWAVEOUT handle);
MMRESULT own_waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size);
MMRESULT own_waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header, std::uint32_t size);
bool own_AudioDeviceFailed(std::int32_t handle, std::string* why);
const char* own_AudioResultText(MMRESULT result);
AudioDeviceList own_ListAudioDevices();
std::string own_AudioBackendName();

}  // namespace platform
