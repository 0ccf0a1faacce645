#include "terminal_meter.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace cli {

namespace {

// One sample as a fraction of full scale (its magnitude, 0 to 1 or more).
double Magnitude(const unsigned char* p, const PcmFormat& f) {
  if (f.isFloat) {
    std::uint32_t word = 0;
    for (int b = 0; b < 4; ++b) word |= static_cast<std::uint32_t>(p[b]) << (8 * b);
    float v;
    std::memcpy(&v, &word, sizeof v);
    return std::isfinite(v) ? std::fabs(static_cast<double>(v)) : 0.0;
  }
  if (f.bits == 8) return std::abs(static_cast<int>(p[0]) - 128) / 128.0;
  // Little-endian, into the top of 32 bits so that the sign comes along.
  std::uint32_t word = 0;
  for (int b = 0; b < f.bits / 8; ++b) word |= static_cast<std::uint32_t>(p[b]) << (32 - f.bits + 8 * b);
  return std::fabs(static_cast<double>(static_cast<std::int32_t>(word))) / 2147483648.0;
}

}  // namespace

double PeakLevel(const char* data, std::size_t size, const PcmFormat& format) {
  const auto sample = static_cast<std::size_t>(std::max(format.bits / 8, 1));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  double peak = 0;
  for (std::size_t i = 0; i + sample <= size; i += sample) peak = std::max(peak, Magnitude(bytes + i, format));
  return std::min(1.0, peak);
}

std::string LevelBar(double level, int width) {
  const auto cells = static_cast<std::size_t>(std::max(width, 0));
  const double clamped = level > 0 ? std::min(level, 1.0) : 0.0;  // NaN counts as 0
  const auto filled = static_cast<std::size_t>(clamped * static_cast<double>(cells) + 0.5);
  // Appended in place: "[" + std::string(...) makes GCC 12 at -O3 warn of an
  // overlapping copy inside std::string that cannot happen.
  std::string bar;
  bar.reserve(cells + 2);
  bar += '[';
  bar.append(filled, '#');
  bar.append(cells - filled, ' ');
  bar += ']';
  return bar;
}

StatusLine::StatusLine() : active_(isatty(STDERR_FILENO) == 1) {}

void StatusLine::Show(const std::string& text) {
  if (!active_) return;
  std::fprintf(stderr, "\r%s\033[K", text.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void StatusLine::Finish() {
  if (!active_ || !shown_) return;
  std::fputc('\n', stderr);
  shown_ = false;
}

}  // namespace cli
