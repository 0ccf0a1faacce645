#include "terminal_meter.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace cli {

double PeakLevel(const char* data, std::size_t size, int bits) {
  int peak = 0;
  if (bits == 16) {
    for (std::size_t i = 0; i + 1 < size; i += 2) {
      const auto s = static_cast<std::int16_t>(static_cast<std::uint8_t>(data[i]) |
                                               (static_cast<std::uint8_t>(data[i + 1]) << 8));
      peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    return std::min(1.0, peak / 32768.0);
  }
  for (std::size_t i = 0; i < size; ++i)
    peak = std::max(peak, std::abs(static_cast<int>(static_cast<std::uint8_t>(data[i])) - 128));
  return std::min(1.0, peak / 128.0);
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
