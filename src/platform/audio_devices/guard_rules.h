// What the guard of a whole-period server does when its timer fires, once
// anything new has been written: pure, so that every case can be tried
// without a server. The guard exists because such a server plays nothing of
// a period it cannot fill and pads a stream that runs dry with zero bytes.
#pragma once

#include <cstdint>

namespace platform::audio::pulse {

struct GuardView {
  std::uint64_t now = 0;   // microseconds on the stream's clock
  std::uint64_t end = 0;   // when what was sent runs out, by the clock
  std::uint64_t lead = 0;  // how long before `end` the guard acts
  std::uint64_t tick = 0;  // how long to wait for news that bytes were heard
  // Every byte of the service was heard, none is on its way, and no timing
  // answer is awaited.
  bool allHeard = false;
  // What was sent ends where a period of the server ends (as far as its
  // reads in this run tell).
  bool endsOnWholePeriod = false;
};

enum class GuardStep {
  Rearm,           // the end is not near yet: come back at end - lead
  Cork,            // all was heard: cork, and drop the silence still queued
  WaitUntilHeard,  // the server plays our last bytes whole: come back later
  Relearn,         // ...but they are long overdue: its periods changed; add silence after all
  Silence,         // add silence up to the period's end (or a little)
};

inline GuardStep DecideGuard(const GuardView& v) {
  if (v.now + v.lead < v.end) return GuardStep::Rearm;
  if (v.allHeard) return GuardStep::Cork;
  if (v.endsOnWholePeriod) return v.now < v.end + v.tick ? GuardStep::WaitUntilHeard : GuardStep::Relearn;
  return GuardStep::Silence;
}

}  // namespace platform::audio::pulse
