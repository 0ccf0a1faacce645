// Our own waveform service on Windows, where the system's answers the
// service's names and ours serves the virtual device only, as platform::own:
// the same calls, of the same types, in a namespace of their own.
#pragma once

#include "audio_service.h"

namespace platform::own {

decltype(platform::waveInOpen) waveInOpen;
decltype(platform::waveInStart) waveInStart;
decltype(platform::waveInStop) waveInStop;
decltype(platform::waveInReset) waveInReset;
decltype(platform::waveInClose) waveInClose;
decltype(platform::waveInPrepareHeader) waveInPrepareHeader;
decltype(platform::waveInUnprepareHeader) waveInUnprepareHeader;
decltype(platform::waveInAddBuffer) waveInAddBuffer;
decltype(platform::waveOutOpen) waveOutOpen;
decltype(platform::waveOutWrite) waveOutWrite;
decltype(platform::waveOutReset) waveOutReset;
decltype(platform::waveOutClose) waveOutClose;
decltype(platform::waveOutPrepareHeader) waveOutPrepareHeader;
decltype(platform::waveOutUnprepareHeader) waveOutUnprepareHeader;
decltype(platform::AudioDeviceFailed) AudioDeviceFailed;
decltype(platform::AudioResultText) AudioResultText;
decltype(platform::AudioSetRecoveryTime) AudioSetRecoveryTime;
decltype(platform::AudioTryRecoveryNow) AudioTryRecoveryNow;
decltype(platform::AudioServingDevice) AudioServingDevice;
decltype(platform::ListAudioDevices) ListAudioDevices;
decltype(platform::AudioBackendName) AudioBackendName;
decltype(platform::AudioFallbackReason) AudioFallbackReason;

}  // namespace platform::own
