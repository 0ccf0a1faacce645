// What the record, play and echo commands share: the one-line error, Ctrl-C,
// the PCM format options, and how a device that will not open is described.
#pragma once

#include <csignal>
#include <string>

#include "cli_options.h"
#include "orvanta/orvanta.h"
#include "wav_file.h"

namespace cli {

// Writes "orvanta: <message>" on standard error; returns 1.
int Fail(const std::string& message);

// From now on the platform's reports go to standard error as one line each,
// except that a stream failing for a reason already given (a server that
// went away ends capture and playback alike) is not told twice.
void ReportEachFailureOnce();

// While it lives, Ctrl-C only sets a flag that the command's loop reads.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  static bool interrupted();

 private:
  void (*previous_)(int);
};

// --rate, --channels, --bits, --buffers and --buffer-size, checked together
// (a buffer holds whole sample frames).
struct CaptureSettings {
  PcmFormat format;
  long buffers = 2;
  long bufferSize = 2048;
};
bool CaptureOptions(const ParsedArgs& a, const CaptureSettings& defaults, CaptureSettings& out, std::string& error);

// "default" or the device's number.
std::string DeviceName(orvanta::TOVDev device);
// "cannot open input device 3 for 11025 Hz, 8-bit, 1 channel(s)"
std::string OpenFailure(const char* what, orvanta::TOVDev device, const PcmFormat& format);

// Applies the settings to a capture or playback component.
void ApplyFormat(orvanta::TOrvantaIn& in, orvanta::TOVDev device, const CaptureSettings& s);
void ApplyFormat(orvanta::TOrvantaOut& out, orvanta::TOVDev device, const PcmFormat& f);

}  // namespace cli
