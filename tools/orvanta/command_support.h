// What the record, play and echo commands share: exit statuses, the one-line
// error, signals, the platform's reports, the stall watchdog, the PCM format
// options, and how a device that will not open is described.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cli_options.h"
#include "orvanta/orvanta.h"
#include "wav_file.h"

namespace cli {

// The command's exit statuses; kExitStatusHelp describes them for --help.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a file, a device, the sound server, a stall
constexpr int kExitUsage = 2;   // a wrong option or argument; nothing was done
constexpr int kExitLoss = 3;    // record, echo: the input device dropped sound (unless --allow-loss)
constexpr int kExitSignal = 128;  // plus the signal's number: 130 SIGINT, 129 SIGHUP, 143 SIGTERM
extern const char* const kExitStatusHelp;

// Writes "orvanta: <message>" on standard error; returns kExitFailed.
int Fail(const std::string& message);
// The same for a wrong command line: names the command's help; kExitUsage.
int UsageError(const std::string& message, const std::string& command);

// From now on the platform's reports (a stream that failed, a file the
// virtual device cannot open, the sound server that did not answer) are held,
// so that a command tells them in its own one line instead of a second one.
// The same report is held once.
void HoldPlatformReports();
// The reports held since the last call, joined with "; "; empty when none.
std::string TakePlatformReports();
// ": <reports>" when some are held, else nothing: the end of an error line.
std::string Because();
// Prints the reports held so far, each as its own line: after a device
// opened they are notices (the virtual device standing in for a server).
void PrintPlatformReports();

// While it lives, SIGINT, SIGTERM and SIGHUP only record which came, so that
// the command ends as it would at its natural end; SIGPIPE is ignored (a
// closed standard error must not kill a recording), and so is SIGXFSZ (a file
// size limit fails the write instead, and what was written is kept). A blocking read returns
// early (EINTR) when one of them comes.
class SignalGuard {
 public:
  SignalGuard();
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;
  // The first of them that came, or 0.
  static int caught();
  // How many came.
  static int count();
  // "SIGINT", "SIGTERM", "SIGHUP".
  static std::string Name(int signal);
};

// Says when a device has given no sign of life for longer than it may:
// the stall timeout plus what it may rightly take (a buffer to fill).
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StallWatch(double allowedSeconds);
  void Progress() { last_ = Clock::now(); }
  // While the device or its server is away and awaited, no stall counts;
  // the time starts again when it serves once more.
  void Await(bool awaiting) {
    awaiting_ = awaiting;
    Progress();
  }
  bool Stalled() const { return !awaiting_ && Silent() > allowed_; }
  double Silent() const { return std::chrono::duration<double>(Clock::now() - last_).count(); }

 private:
  double allowed_;
  Clock::time_point last_;
  bool awaiting_ = false;
};

// Sound a capture device dropped, from where each delivered buffer begins in
// the stream (TOrvantaIn::StreamPosition): a buffer that does not begin where
// the last one ended follows a gap.
// A gap that follows a device or server that went away and came back is
// counted apart, with its cause and its place among the bytes delivered.
class LossCount {
 public:
  void Delivered(std::int64_t position, std::int64_t size);
  // The next gap is this one's: "the sound server went away and came back".
  void ExpectGap(std::string cause) { cause_ = std::move(cause); }
  // Every byte lost, either way.
  std::int64_t bytes() const { return bytes_ + awayBytes_; }
  // The gaps of a device that went away.
  std::int64_t awayBytes() const { return awayBytes_; }
  // "1.24 s of audio in 3 places": the gaps with no known cause.
  std::string Describe(double bytesPerSecond) const;
  // "1.42 s in 1 place at 3.01 s: the sound server went away and came
  // back": the others, where they lie among the bytes delivered (the file).
  std::string DescribeAway(double bytesPerSecond) const;

 private:
  std::int64_t next_ = 0, bytes_ = 0, delivered_ = 0, awayBytes_ = 0;
  long places_ = 0;
  std::string cause_;
  std::vector<std::pair<std::int64_t, std::string>> away_;  // where, why
};

// --stall-timeout: how long a device may give no sign of life.
constexpr double kDefaultStallSeconds = 5;
bool StallOption(const ParsedArgs& a, double& out, std::string& error);

// --rate, --channels (1 to 8), --bits (8, 16, 24 or 32), --float (32-bit
// float samples; a flag of the command's), --buffers and --buffer-size,
// checked together (a buffer holds whole sample frames).
struct CaptureSettings {
  PcmFormat format;
  long buffers = 2;
  long bufferSize = 2048;
};
bool CaptureOptions(const ParsedArgs& a, const CaptureSettings& defaults, CaptureSettings& out, std::string& error);

// `why` gets the reason once the component's device or server goes away
// while it is open (its OnError); the component has closed itself by then,
// every buffer or copy back. Other errors (a refused open, the virtual
// device serving) are told elsewhere.
template <class Component>
void WatchFailure(Component& component, std::string& why) {
  component.SetOnError([&why](orvanta::TObject*, orvanta::TOVErrorKind kind, const std::string& reason) {
    if (kind == orvanta::ekDeviceGone || kind == orvanta::ekServerGone) why = reason;
  });
}

// The component's device or server went away and is awaited (for the
// component's RecoveryTime): the stall watch waits too, and an input's next
// gap is told with its cause.
template <class Component>
void WatchRecovery(Component& component, StallWatch& watch, LossCount* loss = nullptr) {
  component.SetOnDeviceChange([&watch, loss](orvanta::TObject*, orvanta::TOVServingChange change) {
    if (change == orvanta::scDeviceLost || change == orvanta::scServerLost) {
      watch.Await(true);
      if (loss)
        loss->ExpectGap(change == orvanta::scServerLost ? "the sound server went away and came back"
                                                        : "the device went away and came back");
    } else if (change == orvanta::scRecovered) {
      watch.Await(false);
    }
  });
}

// "default" or the device's number.
// "default", the device's number, or its name in quotes.
std::string DeviceName(const DeviceChoice& device);
// "cannot open input device 3 for 11025 Hz, 8-bit, 1 channel(s)"
// A name no device has now says so.
std::string OpenFailure(const char* what, const DeviceChoice& device, const PcmFormat& format);
// A span of time for people: "0.26 s", "12.0 s", "34 min 8 s", "2 h 5 min".
std::string Duration(double seconds);
// An output's underruns for people: "never ran dry", "ran dry once (0.19 s
// of silence)", "ran dry 3 times (0.57 s of silence)".
std::string RanDry(std::int64_t underruns, double silenceSeconds);

// Applies the settings to a capture or playback component.
void ApplyFormat(orvanta::TOrvantaIn& in, const DeviceChoice& device, const CaptureSettings& s);
void ApplyFormat(orvanta::TOrvantaOut& out, const DeviceChoice& device, const PcmFormat& f);

}  // namespace cli
