// A record of one playback stream's clock: what it was told (format, bytes
// sent, timing answers, flushes, moves, silence taken back) and what it
// answered, and each decision of the guard, one line each. Sessions on real
// servers, replayed without them, are the tests' fixtures
// (tests/platform/fixtures/*.trace). Written only when ORVANTA_PLAYBACK_TRACE
// names a file; a line is one write, so that streams may share the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "guard_rules.h"
#include "playback_clock.h"

namespace platform::audio::pulse {

class PlaybackTrace {
 public:
  PlaybackTrace() = default;
  PlaybackTrace(const PlaybackTrace&) = delete;
  PlaybackTrace& operator=(const PlaybackTrace&) = delete;
  ~PlaybackTrace() {
    if (file_) std::fclose(file_);
  }

  // Opens the file named by the environment, if any, for stream `id`.
  void Open(int id);
  bool On() const { return file_ != nullptr; }

  // An input to the clock (its text, as below), then what the clock says now.
  void Told(const PlaybackClock& clock, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void Guard(const GuardView& view, GuardStep step);

 private:
  std::FILE* file_ = nullptr;
  int id_ = 0;
};

// The lines: "<id> F <rate> <frame>", "<id> S <at> <bytes> <now> <newRun>",
// "<id> P <now> <at> <taken>", "<id> D", "<id> R", "<id> T <bytes>", each
// followed by " = <end> <runStart> <ahead> <paceSamples> <guardLead>"; and
// "<id> G <now> <end> <lead> <tick> <allHeard> <endsOnWholePeriod> <step>".
std::string ClockState(const PlaybackClock& clock);

}  // namespace platform::audio::pulse
