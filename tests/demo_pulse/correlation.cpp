#include "correlation.h"

#include <algorithm>
#include <cmath>

namespace demo_pulse {

namespace {

// Sums over the pattern and over the stretch of recording it lies on; the
// means drop out of the covariance without centring every sample.
double Normalised(double n, double sumP, double sumP2, double sumR, double sumR2, double dot) {
  const double varP = sumP2 - sumP * sumP / n;
  const double varR = sumR2 - sumR * sumR / n;
  if (varP <= 0.0 || varR <= 0.0) return 0.0;
  return (dot - sumP * sumR / n) / std::sqrt(varP * varR);
}

}  // namespace

Match BestMatch(const std::vector<std::uint8_t>& recording, const std::vector<std::uint8_t>& pattern, long from,
                long to) {
  Match best;
  const std::size_t n = pattern.size();
  if (n == 0 || recording.size() < n) return best;
  const std::size_t first = static_cast<std::size_t>(std::max(from, 0L));
  const std::size_t last = to < 0 ? recording.size() - n : std::min(static_cast<std::size_t>(to), recording.size() - n);
  std::int64_t sumP = 0, sumP2 = 0;
  for (std::uint8_t p : pattern) sumP += p, sumP2 += std::int64_t{p} * p;
  // Prefix sums of the recording and of its squares.
  std::vector<std::int64_t> sum(recording.size() + 1, 0), sum2(recording.size() + 1, 0);
  for (std::size_t i = 0; i < recording.size(); ++i) {
    sum[i + 1] = sum[i] + recording[i];
    sum2[i + 1] = sum2[i] + std::int64_t{recording[i]} * recording[i];
  }
  for (std::size_t k = first; k <= last; ++k) {
    std::int64_t dot = 0;
    const std::uint8_t* r = recording.data() + k;
    for (std::size_t i = 0; i < n; ++i) dot += std::int32_t{pattern[i]} * r[i];
    const double score = Normalised(static_cast<double>(n), static_cast<double>(sumP), static_cast<double>(sumP2),
                                    static_cast<double>(sum[k + n] - sum[k]),
                                    static_cast<double>(sum2[k + n] - sum2[k]), static_cast<double>(dot));
    if (score > best.score) best = {static_cast<long>(k), score};
  }
  return best;
}

Passage FollowSignal(const std::vector<std::uint8_t>& recording, const std::vector<std::uint8_t>& signal,
                     long piece) {
  constexpr double kThreshold = 0.9;
  Passage passage;
  const long pieces = static_cast<long>(signal.size()) / piece;
  auto pieceAt = [&](long k) {
    return std::vector<std::uint8_t>(signal.begin() + k * piece, signal.begin() + (k + 1) * piece);
  };
  // The first piece found anywhere fixes where the signal starts; a few
  // tries get past a gap near the beginning.
  for (long k = 0; k < std::min(pieces, 8L) && passage.start < 0; ++k) {
    const Match m = BestMatch(recording, pieceAt(k));
    if (m.score > kThreshold) passage.start = m.offset - k * piece;
  }
  if (passage.start < 0) return passage;
  passage.pieces = static_cast<int>(pieces);
  long at = passage.start;
  for (long k = 0; k < pieces; ++k, at += piece) {
    const Match m = BestMatch(recording, pieceAt(k), at - 256, at + 512);
    if (m.score <= kThreshold) continue;
    ++passage.found;
    if (m.offset != at) {
      // Appended piece by piece: `" " + std::to_string(...)` draws a false
      // -Wrestrict from GCC 12 at -O3.
      passage.slips.append(" ").append(std::to_string(m.offset - at));
      passage.slips.append(" at byte ").append(std::to_string(k * piece)).append(";");
    }
    at = m.offset;
  }
  return passage;
}

}  // namespace demo_pulse
