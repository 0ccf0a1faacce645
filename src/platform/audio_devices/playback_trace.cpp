/*
 * Appends a stream's clock inputs and guard decisions to a trace file as text. Until Open has
 * succeeded, Told and Guard return before formatting anything.
 */
#include "playback_trace.h"

#include <cstdarg>
#include <cstdlib>

namespace platform::audio::pulse {

std::string ClockState(const PlaybackClock& clock) {
  char text[128];
  // At their widest the five numbers and separators take 98 characters, so 128 holds them uncut.
  std::snprintf(text, sizeof text, " = %llu %llu %lld %d %llu", static_cast<unsigned long long>(clock.End()),
                static_cast<unsigned long long>(clock.RunStart()), static_cast<long long>(clock.AheadUsec()),
                clock.PaceSamples(), static_cast<unsigned long long>(clock.GuardLead()));
  return text;
}

void PlaybackTrace::Open(int id) {
  const char* path = std::getenv("ORVANTA_PLAYBACK_TRACE");
  // An empty value counts as unset, and a second call keeps the first file and id.
  if (!path || !*path || file_) return;
  file_ = std::fopen(path, "a");
  if (file_) std::setvbuf(file_, nullptr, _IOLBF, 256);
  id_ = id;
}

void PlaybackTrace::Told(const PlaybackClock& clock, const char* format, ...) {
  if (!file_) return;
  char input[160];
  va_list args;
  va_start(args, format);
  // Input text past 159 characters is cut; the clock's state still follows it.
  std::vsnprintf(input, sizeof input, format, args);
  va_end(args);
  std::fprintf(file_, "%d %s%s\n", id_, input, ClockState(clock).c_str());
}

void PlaybackTrace::Guard(const GuardView& v, GuardStep step) {
  if (!file_) return;
  // The step is written as its number, so renumbering GuardStep changes what older traces mean.
  std::fprintf(file_, "%d G %llu %llu %llu %llu %d %d %d\n", id_, static_cast<unsigned long long>(v.now),
               static_cast<unsigned long long>(v.end), static_cast<unsigned long long>(v.lead),
               static_cast<unsigned long long>(v.tick), v.allHeard ? 1 : 0, v.endsOnWholePeriod ? 1 : 0,
               static_cast<int>(step));
}

}  // namespace platform::audio::pulse
