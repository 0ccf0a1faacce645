// Fault injection for tests: make any service call, or the components'
// block allocation, fail. Faults apply on every backend. GUI thread only.
#pragma once

#include <functional>

#include "audio_service.h"

namespace platform {

enum class AudioCall {
  InOpen, InStart, InStop, InReset, InClose, InPrepare, InUnprepare, InAddBuffer,
  OutOpen, OutWrite, OutReset, OutClose, OutPrepare, OutUnprepare,
  Allocate,  // AllocateBlock returns null
};

// After `skip` successful calls of `call`, the next `times` calls (-1: all)
// answer `result` and do nothing else.
void InjectFault(AudioCall call, MMRESULT result = MMSYSERR_ERROR, int skip = 0, int times = 1);
void ClearFaults();
// For fuzzing: asked on every call that no injected fault answers (the
// allocator included); a non-zero answer refuses the call the same way.
// Empty to remove; ClearFaults leaves it in place.
void SetFaultOracle(std::function<MMRESULT(AudioCall)> oracle);
// How often `call` was made since the last ClearFaults (failed ones included).
int CallCount(AudioCall call);

// Internal to the service: counts the call and answers the injected result
// (0 when none is due).
MMRESULT TakeFault(AudioCall call);

// Memory for audio blocks. Null when the system (or an injected fault) has
// none; never throws. FreeBlock(nullptr) does nothing.
char* AllocateBlock(std::size_t bytes);
void FreeBlock(char* block);
// Blocks allocated and not yet freed (tests check that nothing leaks).
long LiveBlockCount();

}  // namespace platform
