// Stateful fuzz target: sequences of operations on two capture and two
// playback components (open, close, play, properties in and out of range,
// destruction), the device clock, refused service calls and allocations,
// forged, stale and replayed notifications, and handlers that close, reopen
// and destroy the other components or pump messages themselves. Every step
// is followed by the invariants of component_world.h.
#include <fuzzer/FuzzedDataProvider.h>

#include "component_world.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  fuzz::World world(provider);
  while (provider.remaining_bytes() > 0) world.Step();
  return 0;
}
