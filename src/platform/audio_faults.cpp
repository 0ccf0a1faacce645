/*
 * Keeps one slot per kind of call, and TakeFault consults it: a slot with refusals left passes its
 * skipped calls, then refuses. Calls it does not refuse go to the oracle if one is set.
 * AllocateBlock passes the same gate, turning a refusal into null.
 */
#include "audio_faults.h"

#include <array>
#include <atomic>
#include <cstdlib>

namespace platform {
namespace {

struct Fault {
  MMRESULT result = 0;
  int skip = 0;
  int times = 0;
  int calls = 0;
};

// Allocate must stay the last enumerator, since the table's size comes from it.
constexpr std::size_t kCalls = static_cast<std::size_t>(AudioCall::Allocate) + 1;
std::array<Fault, kCalls> faults;
std::atomic<long> liveBlocks{0};
std::function<MMRESULT(AudioCall)> oracle;

}  // namespace

void InjectFault(AudioCall call, MMRESULT result, int skip, int times) {
  Fault& f = faults[static_cast<std::size_t>(call)];
  f.result = result;
  f.skip = skip;
  f.times = times;
}

void ClearFaults() { faults = {}; }

void SetFaultOracle(std::function<MMRESULT(AudioCall)> o) { oracle = std::move(o); }

int CallCount(AudioCall call) { return faults[static_cast<std::size_t>(call)].calls; }

MMRESULT TakeFault(AudioCall call) {
  Fault& f = faults[static_cast<std::size_t>(call)];
  ++f.calls;
  if (f.times == 0) return oracle ? oracle(call) : MMSYSERR_NOERROR;
  // With skip 2 and times 1, calls one and two pass and the third is refused.
  if (f.skip > 0) {
    --f.skip;
    return oracle ? oracle(call) : MMSYSERR_NOERROR;
  }
  // A negative count never runs down.
  if (f.times > 0) --f.times;
  return f.result;
}

char* AllocateBlock(std::size_t bytes) {
  if (TakeFault(AudioCall::Allocate) != MMSYSERR_NOERROR) return nullptr;
  // malloc(0) may return null, which callers would take for exhausted memory.
  char* block = static_cast<char*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (block) ++liveBlocks;
  return block;
}

void FreeBlock(char* block) {
  if (!block) return;
  --liveBlocks;
  std::free(block);
}

long LiveBlockCount() { return liveBlocks.load(); }

}  // namespace platform
