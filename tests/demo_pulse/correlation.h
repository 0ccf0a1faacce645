// Finding a known stretch of 8-bit unsigned PCM in a recording by normalised
// cross-correlation: independent of the level of silence and of any gain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace demo_pulse {

struct Match {
  long offset = -1;    // where the pattern starts in the recording
  double score = 0.0;  // -1 .. 1; 0 where the recording is flat
};

// The offset with the highest score among those from `from` to `to`
// (inclusive; -1: as far as the pattern fits).
Match BestMatch(const std::vector<std::uint8_t>& recording, const std::vector<std::uint8_t>& pattern,
                long from = 0, long to = -1);

// Where a signal passes through a recording, followed piece by piece: each
// piece is looked for a little around where the one before ended, so that a
// short gap or slip costs only the piece across it, while a lost or repeated
// stretch longer than that loses the trail.
struct Passage {
  long start = -1;    // where the signal's first byte lies; -1: not found
  int pieces = 0;     // whole pieces in the signal
  int found = 0;      // of them, found in order with a score above 0.9
  std::string slips;  // " +4 at byte 9216;" for each piece off its place
};
Passage FollowSignal(const std::vector<std::uint8_t>& recording, const std::vector<std::uint8_t>& signal,
                     long piece = 512);

}  // namespace demo_pulse
