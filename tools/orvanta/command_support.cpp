/*
 * Supports a command through its whole run: it reads the capture settings, applies them to a
 * component, catches signals, counts lost sound and words the results for people. Platform reports
 * arrive through a sink that may run on another thread, so they collect in a list under a mutex
 * until a command takes or prints them. Signal state is also file-wide: a SignalGuard installs
 * handlers that just note what came, and the command polls the static accessors. The remaining
 * functions mostly build text, and share Duration and DeviceName so that times and devices read
 * alike.
 */
#include "command_support.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/diagnostics.h"

namespace cli {

// The signal statuses are kExitSignal (128) plus the signal's number: 2 for SIGINT, 15 for
// SIGTERM, 1 for SIGHUP. Keep this text in step with the constants in the header.
const char* const kExitStatusHelp =
    "exit status:\n"
    "  0    done\n"
    "  1    failed: a file, a device, the sound server, or a stall (--stall-timeout);\n"
    "       record keeps what it recorded before the failure\n"
    "  2    wrong command line; nothing was done\n"
    "  3    record, echo: the input device dropped sound because no buffer was back in\n"
    "       time (record keeps the recording; --allow-loss makes this 0)\n"
    "  130  stopped by SIGINT (Ctrl-C), 143 by SIGTERM, 129 by SIGHUP; record keeps\n"
    "       what it recorded, play and echo close their devices\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "orvanta: %s\n", message.c_str());
  std::fflush(stderr);
  return kExitFailed;
}

int UsageError(const std::string& message, const std::string& command) {
  // Fail is used for its printing; its own status is dropped in favour of kExitUsage.
  Fail(message + " (see orvanta " + command + " --help)");
  return kExitUsage;
}

namespace {

// Guards the list below, which the sink fills and the Take and Print functions empty.
std::mutex heldLock;
std::vector<std::string> held;

}  // namespace

void HoldPlatformReports() {
  platform::SetErrorSink([](const std::string& line) {
    std::lock_guard<std::mutex> g(heldLock);
    // A linear search keeps the reports in order of arrival, which a set would lose. A report that
    // was already taken can be held again.
    if (std::find(held.begin(), held.end(), line) == held.end()) held.push_back(line);
  });
}

std::string TakePlatformReports() {
  // This has to come before the lock: the sink locks heldLock itself, and a std::mutex must not be
  // locked twice by one thread.
  platform::DeliverErrorReports();  // those a device thread left for the loop
  std::lock_guard<std::mutex> g(heldLock);
  std::string joined;
  for (const std::string& line : held) joined += (joined.empty() ? "" : "; ") + line;
  held.clear();
  return joined;
}

std::string Because() {
  const std::string reports = TakePlatformReports();
  return reports.empty() ? "" : ": " + reports;
}

void PrintPlatformReports() {
  platform::DeliverErrorReports();
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(heldLock);
    // The lines are moved out under the lock and printed after it, so a slow standard error does
    // not hold up a thread that is reporting.
    lines.swap(held);
  }
  // The status Fail returns is ignored, since these lines do not decide how the command ends.
  for (const std::string& line : lines) Fail(line);
}

namespace {

#ifdef _WIN32
// Windows has no sigaction, SIGHUP or SIGPIPE: Ctrl-C, Ctrl-Break and SIGTERM
// come through signal(), whose handler is reset as each signal arrives.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGBREAK};
#else
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
#endif
// volatile sig_atomic_t is the type a signal handler may portably write; the handler does no
// printing, locking or allocation for the same reason.
volatile std::sig_atomic_t caughtSignal = 0;
volatile std::sig_atomic_t signalCount = 0;

void OnSignal(int signal) {
  // The first signal is kept, as it decides the exit status; later ones just raise the count.
  if (caughtSignal == 0) caughtSignal = signal;
  signalCount = signalCount + 1;
#ifdef _WIN32
  std::signal(signal, OnSignal);  // a second Ctrl-C is counted too
#endif
}

#ifdef _WIN32
void (*previous[std::size(kEndingSignals)])(int);
#else
// The dispositions found by the constructor, for the destructor to put back. There is one set for
// the process, so guards must not overlap: a second one would save OnSignal as the previous
// handler.
struct sigaction previous[std::size(kEndingSignals)], previousPipe, previousFileSize;
#endif

}  // namespace

SignalGuard::SignalGuard() {
  // Cleared before the handlers go in; done afterwards, this could wipe out a signal that had just
  // arrived.
  caughtSignal = 0;
  signalCount = 0;
#ifdef _WIN32
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) previous[i] = std::signal(kEndingSignals[i], OnSignal);
#else
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a read that waits on a pipe returns
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &action, &previous[i]);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previousPipe);
  sigaction(SIGXFSZ, &ignore, &previousFileSize);  // past a file size limit, write fails with EFBIG
#endif
}

SignalGuard::~SignalGuard() {
#ifdef _WIN32
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) std::signal(kEndingSignals[i], previous[i]);
#else
  // The counters are left alone, so caught() still answers after the guard is gone, until another
  // guard is made.
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &previous[i], nullptr);
  sigaction(SIGPIPE, &previousPipe, nullptr);
  sigaction(SIGXFSZ, &previousFileSize, nullptr);
#endif
}

int SignalGuard::caught() { return caughtSignal; }
int SignalGuard::count() { return signalCount; }

std::string SignalGuard::Name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
#ifdef _WIN32
    case SIGBREAK: return "SIGBREAK";
#else
    case SIGHUP: return "SIGHUP";
#endif
    default: return "signal " + std::to_string(signal);
  }
}

// The clock starts here, so a device that never gives a first sign of life is found stalled too.
StallWatch::StallWatch(double allowedSeconds) : allowed_(allowedSeconds), last_(Clock::now()) {}

void LossCount::Delivered(std::int64_t position, std::int64_t size) {
  // With next_ at 2048, a buffer of 2048 bytes at position 6144 shows a gap of 4096 bytes, and
  // next_ becomes 8192. A buffer that begins at or before next_ counts as no loss.
  if (position > next_) {
    if (cause_.empty()) {
      bytes_ += position - next_;
      ++places_;
    } else {
      awayBytes_ += position - next_;
      // The place is delivered_ before this buffer is added: the gap lies just ahead of it in what
      // was kept, whereas position also counts the lost bytes.
      away_.emplace_back(delivered_, std::move(cause_));
      // A moved-from string has no specified value, so it is cleared explicitly; otherwise the
      // next gap might be put down to this cause. A cause stays pending until a gap uses it up.
      cause_.clear();
    }
  }
  next_ = position + size;
  delivered_ += size;
}

std::string LossCount::DescribeAway(double bytesPerSecond) const {
  // The early return also protects the front() call below.
  if (away_.empty()) return {};
  std::string where;
  for (const auto& [at, why] : away_) where += (where.empty() ? "" : ", ") + Duration(static_cast<double>(at) / bytesPerSecond);
  std::string causes = away_.front().second;
  // One cause shared by the gaps is told as it is; as soon as two differ, a general sentence
  // replaces it.
  for (const auto& gap : away_)
    if (gap.second != causes) causes = "a device or the sound server went away and came back";
  return Duration(static_cast<double>(awayBytes_) / bytesPerSecond) + " in " + std::to_string(away_.size()) +
         (away_.size() == 1 ? " place at " : " places at ") + where + ": " + causes;
}

std::string LossCount::Describe(double bytesPerSecond) const {
  return Duration(static_cast<double>(bytes_) / bytesPerSecond) + " of audio in " + std::to_string(places_) +
         (places_ == 1 ? " place" : " places");
}

bool StallOption(const ParsedArgs& a, double& out, std::string& error) {
  std::optional<double> seconds;
  // Zero is refused by SecondsOption, so this option cannot switch the watch off.
  if (!SecondsOption(a, "stall-timeout", seconds, error)) return false;
  out = seconds.value_or(kDefaultStallSeconds);
  return true;
}

bool CaptureOptions(const ParsedArgs& a, const CaptureSettings& defaults, CaptureSettings& out, std::string& error) {
  const bool isFloat = a.flags.count("float") != 0;
  long rate, channels, bits;
  // Evaluation stops at the first bad option, so error names that one. buffers and bufferSize go
  // straight into out, which may therefore be half filled when this returns false.
  if (!IntOption(a, "rate", 1, 384000, defaults.format.rate, rate, error) ||
      !IntOption(a, "channels", 1, 8, defaults.format.channels, channels, error) ||
      !ChoiceOption(a, "bits", {8, 16, 24, 32}, isFloat ? 32 : defaults.format.bits, bits, error) ||
      !IntOption(a, "buffers", 1, 9, defaults.buffers, out.buffers, error) ||
      !IntOption(a, "buffer-size", 16, 16 * 1024 * 1024, defaults.bufferSize, out.bufferSize, error))
    return false;
  // --float alone passes, because it changed the fallback for --bits to 32 above; this catches an
  // explicit other size.
  if (isFloat && bits != 32) {
    error = "--float samples are 32 bits (leave --bits out, or give --bits 32; got '" + std::to_string(bits) + "')";
    return false;
  }
  // Bytes in one sample for each channel: 3 channels of 24 bits make 9. A default of 2048 is then
  // cut to 2043, which is 227 frames, and max keeps at least one frame if the default is smaller
  // than that.
  const long frame = channels * bits / 8;
  // The default size, given in bytes, holds as many whole frames as fit.
  if (!a.options.count("buffer-size")) out.bufferSize = std::max(frame, out.bufferSize - out.bufferSize % frame);
  // Only a size the user gave can fail here, since the default was just fitted. With 2 channels of
  // 24 bits a frame is 6 bytes, so 1000 is refused and 1002 accepted.
  if (out.bufferSize % frame != 0) {
    error = "--buffer-size must be a multiple of " + std::to_string(frame) + " bytes, one sample frame (got '" +
            std::to_string(out.bufferSize) + "')";
    return false;
  }
  out.format = {static_cast<int>(channels), static_cast<int>(rate), static_cast<int>(bits), isFloat, 0};
  return true;
}

std::string DeviceName(const DeviceChoice& device) {
  if (!device.name.empty()) return "'" + device.name + "'";
  // Undoes the offset DeviceOption added: wvDevice0 + 3 is shown as "3".
  return device.number == orvanta::wvMapper ? "default" : std::to_string(device.number - orvanta::wvDevice0);
}

namespace {
// Asks for a fresh list at each call, so the answer reflects the devices present when the open
// failed.
bool NameListed(const std::string& name, bool input) {
  const platform::AudioDeviceList list = platform::ListAudioDevices();
  for (const auto& d : input ? list.inputs : list.outputs)
    if (d.name == name) return true;
  return false;
}
}  // namespace

std::string OpenFailure(const char* what, const DeviceChoice& device, const PcmFormat& f) {
  // `what` is both wording and a switch: exactly "input" searches the inputs, anything else the
  // outputs. A listed name goes on to the general message, because then the name was not the
  // obstacle.
  if (!device.name.empty() && device.name != "default" && !NameListed(device.name, std::string(what) == "input"))
    return std::string("no ") + what + " device is named " + DeviceName(device) + " (orvanta devices lists them)";
  // validBits of 0, or equal to bits, means the container is fully used; 24 valid bits in 32 read
  // "24-bit in 32-bit containers".
  const std::string bits = f.isFloat ? "32-bit float"
                           : f.validBits && f.validBits != f.bits
                               ? std::to_string(f.validBits) + "-bit in " + std::to_string(f.bits) + "-bit containers"
                               : std::to_string(f.bits) + "-bit";
  return std::string("cannot open ") + what + " device " + DeviceName(device) + " for " + std::to_string(f.rate) +
         " Hz, " + bits + ", " + std::to_string(f.channels) + " channel(s)";
}

std::string Duration(double seconds) {
  char text[48];
  if (seconds < 10) {
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  } else if (seconds < 60) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else if (seconds < 3600) {
    // Rounding to whole seconds comes before the split, so the remainder cannot show as 60: 2048.4
    // becomes 2048, or "34 min 8 s". Hours work alike from whole minutes: 7500 s is 125 min, or "2
    // h 5 min".
    const long s = std::lround(seconds);
    std::snprintf(text, sizeof text, "%ld min %ld s", s / 60, s % 60);
  } else {
    const long m = std::lround(seconds / 60);
    std::snprintf(text, sizeof text, "%ld h %ld min", m / 60, m % 60);
  }
  return text;
}

std::string RanDry(std::int64_t underruns, double silenceSeconds) {
  if (underruns == 0) return "never ran dry";
  return "ran dry " + (underruns == 1 ? std::string("once") : std::to_string(underruns) + " times") + " (" +
         Duration(silenceSeconds) + " of silence)";
}

void ApplyFormat(orvanta::TOrvantaIn& in, const DeviceChoice& device, const CaptureSettings& s) {
  // Number and name are both set, even when the name is empty, so a name from an earlier use does
  // not linger.
  in.SetDevice(device.number);
  in.SetDeviceName(device.name);
  in.SetChannels(s.format.channels);
  in.SetSamples(s.format.rate);
  in.SetSampleBits(s.format.bits);
  in.SetSampleFormat(s.format.isFloat ? orvanta::sfFloat : orvanta::sfInteger);
  in.SetValidBits(s.format.validBits);
  // The casts rely on the ranges CaptureOptions checked: 1 to 9 buffers of 16 bytes to 16 MiB.
  in.SetMaxBuffers(static_cast<orvanta::TOVIBuffers>(s.buffers));
  in.SetBufferSize(static_cast<orvanta::TOVIBufferSize>(s.bufferSize));
}

// Takes just a PcmFormat, so the output's buffer count and size are left as the component has
// them.
void ApplyFormat(orvanta::TOrvantaOut& out, const DeviceChoice& device, const PcmFormat& f) {
  out.SetDevice(device.number);
  out.SetDeviceName(device.name);
  out.SetChannels(f.channels);
  out.SetSamples(f.rate);
  out.SetSampleBits(f.bits);
  out.SetSampleFormat(f.isFloat ? orvanta::sfFloat : orvanta::sfInteger);
  out.SetValidBits(f.validBits);
}

}  // namespace cli
