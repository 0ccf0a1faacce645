// orvanta record: capture from an input device into a WAV file.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "command_support.h"
#include "commands.h"
#include "orvanta/orvanta.h"
#include "platform/messages.h"
#include "terminal_meter.h"
#include "wav_file.h"

namespace cli {
namespace {

// The defaults quoted here are written out by hand: a change to those of CaptureSettings or to
// kDefaultStallSeconds has to be repeated in this text.
constexpr const char* kUsage =
    "usage: orvanta record [--device default|0..9|NAME] [--rate HZ] [--channels 1..8]\n"
    "                      [--bits 8|16|24|32] [--float] [--buffers 1..9] [--buffer-size BYTES]\n"
    "                      [--stall-timeout S] [--allow-loss] --seconds S FILE.wav\n"
    "Records from the input device into FILE.wav, a regular file (a link is followed\n"
    "to its target; a device, FIFO or folder is refused before recording starts).\n"
    "Recording stops after the buffer that completes S seconds. Defaults: 8000 Hz,\n"
    "8-bit, one channel, 2 buffers of 2048 bytes; --float records 32-bit float\n"
    "samples. The file is a plain WAV for 8 or 16 bits in one or two channels and\n"
    "an extensible one (with the speaker positions) otherwise. A device that\n"
    "delivers nothing for --stall-timeout seconds (5) beyond a buffer's time ends\n"
    "the recording.\n"
    "SIGINT, SIGTERM or SIGHUP end it with the buffer then filling (a second signal\n"
    "at once); what was recorded is kept either way, and so is what was written\n"
    "before a full disk or a file size limit stopped it. Sound that the device had to\n"
    "drop because no buffer was back in time is reported, and makes the exit status\n"
    "3 unless --allow-loss is given.\n";

// Holds usable values only once ParseRecord has returned true; a seconds of 0 just means not yet
// filled in, since --seconds is required.
struct RecordSettings {
  DeviceChoice device;
  CaptureSettings capture;
  double seconds = 0;
  double stallSeconds = kDefaultStallSeconds;
  bool allowLoss = false;
  std::string path;
};

// Turns the parsed words into settings, or returns false with the reason in error, s then being
// perhaps half filled. Options are checked before the file name, so a bad option value is what
// gets told when both are wrong.
bool ParseRecord(const ParsedArgs& a, RecordSettings& s, std::string& error) {
  std::optional<double> seconds;
  // The component's own defaults: 8000 Hz, 8-bit, one channel, 2 buffers of 2048 bytes.
  if (!DeviceOption(a, "device", s.device, error) || !CaptureOptions(a, CaptureSettings{}, s.capture, error) ||
      !SecondsOption(a, "seconds", seconds, error) || !StallOption(a, s.stallSeconds, error))
    return false;
  if (!seconds) {
    error = "--seconds is required";
    return false;
  }
  if (a.positional.size() != 1) {
    error = a.positional.empty() ? "record needs an output file" : "record takes one output file (got " +
                                                                       std::to_string(a.positional.size()) + ")";
    return false;
  }
  s.seconds = *seconds;
  s.allowLoss = a.flags.count("allow-loss") != 0;
  s.path = a.positional[0];
  return true;
}

}  // namespace

// Runs in three stages: settings and file first, then a loop that pumps messages while the data
// handler writes, then one chain of checks that picks the message and exit status. The handler and
// the loop share writeFailed, buffersDelivered, error and the writer's byte count; the loop
// decides from these when to stop.
int RunRecord(const Args& args) {
  ParsedArgs a;
  RecordSettings s;
  std::string error;
  if (!ParseArgs(args, {"device", "rate", "channels", "bits", "buffers", "buffer-size", "seconds", "stall-timeout"},
                 a, error, {"allow-loss", "float"}))
    return UsageError(error, "record");
  // Asked before ParseRecord, so that --help works without --seconds or a file name.
  if (a.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (!ParseRecord(a, s, error)) return UsageError(error, "record");

  SignalGuard signals;  // from before the file exists, so that no signal leaves it behind
  const PcmFormat& format = s.capture.format;
  WavWriter wav;
  if (!wav.Open(s.path, format, error)) return Fail(error);

  const long frameBytes = format.channels * format.bits / 8;
  // Rounded up to whole frames before the bytes are counted: 0.1 s at 11025 Hz is 1102.5 frames,
  // so 1103. The 1e-9 keeps a product that rounding left a hair above a whole number from costing
  // one more frame.
  const auto target = static_cast<std::uint64_t>(std::ceil(s.seconds * format.rate - 1e-9)) * frameBytes;
  const double bytesPerSecond = static_cast<double>(format.rate) * frameBytes;
  const double bufferSeconds = s.capture.bufferSize / bytesPerSecond;
  if (bufferSeconds > s.seconds) {
    // With the default format and --seconds 0.1, the target is 800 bytes, one buffer of 2048
    // covers it, and the note says 0.256 s. Fail only prints here; its result is dropped and the
    // recording goes on.
    const double runs = std::ceil(static_cast<double>(target) / s.capture.bufferSize) * bufferSeconds;
    Fail("note: one buffer of " + std::to_string(s.capture.bufferSize) + " bytes holds " + Duration(bufferSeconds) +
         " of sound, more than --seconds asks, and recording stops only with a full buffer: this takes " +
         Duration(runs) + " (a smaller --buffer-size ends sooner)");
  }

  StatusLine status;
  bool writeFailed = false;
  long buffersDelivered = 0;
  LossCount loss;
  StallWatch watch(s.stallSeconds + bufferSeconds);
  orvanta::TOrvantaIn in(nullptr);
  ApplyFormat(in, s.device, s.capture);
  // Buffers are written whole, so the file may pass the target: 1 s at the defaults is 8000 bytes,
  // reached by four full buffers, 8192 bytes.
  in.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) {
    // These two come before the early return: a buffer that is not written still shows that the
    // device is alive.
    watch.Progress();
    ++buffersDelivered;
    if (writeFailed || wav.bytesWritten() >= target) return;
    // Counted only while sound is still wanted, so a gap after the target cannot turn a complete
    // take into exit status 3.
    loss.Delivered(in.StreamPosition(), size);
    if (!wav.Write(data, static_cast<std::size_t>(size), error)) {
      writeFailed = true;
      return;
    }
    const double done = static_cast<double>(wav.bytesWritten()) / bytesPerSecond;
    status.Show("recording " + Duration(done) + " of " + Duration(s.seconds) + " " +
                LevelBar(PeakLevel(data, static_cast<std::size_t>(size), format), 30) +
                (loss.bytes() ? " lost " + Duration(loss.bytes() / bytesPerSecond) : ""));
  });

  std::string failure;
  WatchFailure(in, failure);
  WatchRecovery(in, watch, &loss);
  if (!in.Open()) {
    in.Close();
    return Fail(OpenFailure("input", s.device, format) + Because());
  }
  PrintPlatformReports();
  // The stall time starts here, so a slow opening is not held against the device.
  watch.Progress();

  std::string why;
  bool deviceFailed = false, stalled = false;
  // A signal ends the recording with the buffer that is filling then, so that
  // the sound up to the signal is kept; a second signal, or a buffer that
  // takes long, does not wait for it.
  const auto finishing = std::chrono::duration<double>(std::min(bufferSeconds, 1.0) + 0.2);
  std::optional<StallWatch::Clock::time_point> signalled;
  long buffersAtSignal = 0;
  while (!writeFailed && wav.bytesWritten() < target) {
    // Noted for the first signal only; doing it again each round would keep moving the deadline
    // and the buffer count it is compared with.
    if (SignalGuard::caught() && !signalled) {
      signalled = StallWatch::Clock::now();
      buffersAtSignal = buffersDelivered;
    }
    // With the default buffers of 0.256 s the wait is at most about 0.456 s; for buffers of a
    // second or more it is 1.2 s.
    if (signalled && (buffersDelivered != buffersAtSignal || SignalGuard::count() > 1 ||
                      StallWatch::Clock::now() - *signalled > finishing))
      break;
    // Shorter rounds after a signal, so that the deadline or a second signal is noticed soon.
    platform::WaitMessage(signalled ? 10 : 100);
    platform::ProcessMessages();
    if (!failure.empty()) {  // the buffers it gave back, with what they held, came before
      why = failure;
      deviceFailed = true;
      break;
    }
    // Looked at after the failure, so that a device that told its reason is not reported as merely
    // silent.
    if (watch.Stalled()) {
      stalled = true;
      break;
    }
  }
  // Closed before the commit, as the data handler writes to the same file.
  in.Close();
  status.Finish();

  // A failed write (a full disk, a file size limit) leaves the whole frames
  // before it, which are kept like any other ending's.
  const std::string writeError = writeFailed ? error : "";
  // Every way out of the loop comes through here. The write's error was copied first because
  // Commit reports through the same string.
  if (!wav.Commit(error)) return Fail(writeFailed ? writeError + "; " + error : error);
  const double kept = static_cast<double>(wav.bytesWritten()) / bytesPerSecond;
  // A gap where the device or server went away is told apart: more buffers
  // would not have saved it.
  std::string lost = loss.awayBytes() ? "; lost " + loss.DescribeAway(bytesPerSecond) : "";
  // bytes() includes awayBytes(), so only an excess over it means that buffers came back too late,
  // which is when the advice helps.
  if (loss.bytes() > loss.awayBytes())
    lost += "; lost " + loss.Describe(bytesPerSecond) + "; use more or larger buffers (--buffers, --buffer-size)";
  // Starts with "; " whether or not anything was lost, ready to follow a reason.
  const std::string saved = lost + "; the " + Duration(kept) + " recorded are in '" + s.path + "'";
  const std::string late = TakePlatformReports();  // a failure's own report is told in its line below
  if (writeFailed) return Fail(writeError + saved);
  if (deviceFailed) return Fail("input device " + DeviceName(s.device) + " failed: " + why + saved);
  if (stalled)
    return Fail("input device " + DeviceName(s.device) + " delivered nothing for " + Duration(watch.Silent()) +
                " (--stall-timeout " + Duration(s.stallSeconds) + "; is the sound server stuck?)" + saved);
  // Asked again after the loop, so a signal decides the status even if the target was met. Loss is
  // then told in the line but does not make the status 3.
  if (const int signal = SignalGuard::caught()) {
    Fail("stopped by " + SignalGuard::Name(signal) + saved);
    return kExitSignal + signal;
  }
  if (!late.empty()) return Fail(late + saved);  // nothing goes wrong unsaid
  if (loss.bytes()) {
    // No reason stands before it here, so the leading "; " is cut. The line is printed with
    // --allow-loss too; the option changes only the status.
    Fail(saved.substr(2));
    return s.allowLoss ? kExitOk : kExitLoss;
  }
  return kExitOk;
}

}  // namespace cli
