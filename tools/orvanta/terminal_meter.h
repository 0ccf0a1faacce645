// A one-line live status for a terminal: progress and a level meter. Prints
// nothing when standard error is not a terminal.
#pragma once

#include <cstddef>
#include <string>

namespace cli {

// Peak level of a block of PCM samples (8-bit unsigned or 16-bit signed
// little-endian) as a fraction of full scale, 0 to 1.
double PeakLevel(const char* data, std::size_t size, int bits);
// A bar of `width` characters for a level from 0 to 1.
std::string LevelBar(double level, int width);

class StatusLine {
 public:
  StatusLine();
  bool active() const { return active_; }
  // Replaces the line's text (at most a few times a second is worth it).
  void Show(const std::string& text);
  // Ends the line so that what follows starts on a fresh one.
  void Finish();

 private:
  bool active_;
  bool shown_ = false;
};

}  // namespace cli
