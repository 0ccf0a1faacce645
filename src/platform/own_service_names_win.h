// On Windows the names of audio_service.h belong to the system's waveform
// service (audio_service_win.cpp). Our own service still serves the virtual
// device there: audio_service.cpp is compiled with this header forced in
// first, so that its calls take the names that own_service_win.h declares.
#pragma once

#define waveInOpen own_waveInOpen
#define waveInStart own_waveInStart
#define waveInStop own_waveInStop
#define waveInReset own_waveInReset
#define waveInClose own_waveInClose
#define waveInPrepareHeader own_waveInPrepareHeader
#define waveInUnprepareHeader own_waveInUnprepareHeader
#define waveInAddBuffer own_waveInAddBuffer
#define waveOutOpen own_waveOutOpen
#define waveOutWrite own_waveOutWrite
#define waveOutReset own_waveOutReset
#define waveOutClose own_waveOutClose
#define waveOutPrepareHeader own_waveOutPrepareHeader
#define waveOutUnprepareHeader own_waveOutUnprepareHeader
#define AudioDeviceFailed own_AudioDeviceFailed
#define AudioResultText own_AudioResultText
#define ListAudioDevices own_ListAudioDevices
#define AudioBackendName own_AudioBackendName
