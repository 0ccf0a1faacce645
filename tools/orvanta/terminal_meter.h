// A one-line live status for a terminal: progress and a level meter. Prints
// nothing when standard error is not a terminal.
#pragma once

#include <cstddef>
#include <string>

#include "wav_file.h"

namespace cli {

// Peak level of a block of samples in any format the command records or
// plays, as a fraction of full scale, 0 to 1 (a float beyond +-1 counts as
// full scale).
double PeakLevel(const char* data, std::size_t size, const PcmFormat& format);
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
