/*
 * Checks the decision a playback guard takes at a given moment: wait again, add silence, wait to
 * be heard, relearn the periods or cork. Each case is a plain view of clock and stream state, so
 * no server or real time is needed.
 */
#include "platform/audio_devices/guard_rules.h"

#include <gtest/gtest.h>

namespace {

using platform::audio::pulse::DecideGuard;
using platform::audio::pulse::GuardStep;
using platform::audio::pulse::GuardView;

// The guard leads by 24 ms and waits 40 ms for news; our bytes run out at
// 1 s by the clock.
GuardView At(std::uint64_t now, bool allHeard, bool wholePeriod) {
  GuardView v;
  v.now = now;
  v.end = 1000000;
  v.lead = 24000;
  v.tick = 40000;
  v.allHeard = allHeard;
  v.endsOnWholePeriod = wholePeriod;
  return v;
}

struct GuardCase {
  const char* name;
  GuardView view;
  GuardStep step;
};

// The times sit on the edges of the guard's window. 976000 is the end less the lead (1000000 -
// 24000), the first moment that no longer counts as early; 1040000 is the end plus one tick, where
// waiting to be heard gives way to relearning, one microsecond after 1039999.
const GuardCase kCases[] = {
    {"woken early (a block came meanwhile and was written)", At(900000, false, false), GuardStep::Rearm},
    {"a tail that ends inside a period: silence completes it", At(976000, false, false), GuardStep::Silence},
    {"an echo's block of whole periods: nothing to add", At(976000, false, true), GuardStep::WaitUntilHeard},
    {"still unheard just after the clock's end", At(1039999, false, true), GuardStep::WaitUntilHeard},
    {"unheard long after: the periods changed, so silence after all", At(1040000, false, true), GuardStep::Relearn},
    {"everything heard: cork", At(1100000, true, false), GuardStep::Cork},
    {"everything heard on a whole period: cork too", At(1100000, true, true), GuardStep::Cork},
    {"heard, but not near the end (a flush's bookkeeping)", At(900000, true, false), GuardStep::Rearm},
};

TEST(GuardRules, AddsSilenceOnlyWhereTheServerWouldPad) {
  for (const GuardCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecideGuard(c.view), c.step);
  }
}

}  // namespace
