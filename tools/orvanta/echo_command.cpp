// orvanta echo: play the input back one buffer later, the demo's echo
// without a window. Every full capture buffer goes to Play; a partial one
// (the last, when recording stops) is not played.
#include <algorithm>
#include <chrono>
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

constexpr const char* kUsage =
    "usage: orvanta echo [--in default|0..9|NAME] [--out default|0..9|NAME] [--rate HZ] [--channels 1..8]\n"
    "                    [--bits 8|16|24|32] [--float] [--buffers 1..9] [--buffer-size BYTES]\n"
    "                    [--seconds S] [--stall-timeout S] [--allow-loss]\n"
    "Plays what the input device records on the output device, one buffer later,\n"
    "for S seconds or until SIGINT (Ctrl-C), SIGTERM or SIGHUP. Defaults: 11025 Hz,\n"
    "8-bit, one channel, 3 buffers of 2048 bytes; --float means 32-bit float\n"
    "samples. A device that gives no sign of\n"
    "life for --stall-timeout seconds (5) beyond its buffers' time ends the run.\n"
    "Every run ends with one line on standard error: the input the device had to\n"
    "drop and how often the output ran dry. Input lost makes the exit status 3\n"
    "unless --allow-loss is given.\n";

struct EchoSettings {
  DeviceChoice in;
  DeviceChoice out;
  CaptureSettings capture;
  std::optional<double> seconds;
  double stallSeconds = kDefaultStallSeconds;
  bool allowLoss = false;
};

bool ParseEcho(const ParsedArgs& a, EchoSettings& s, std::string& error) {
  // The demo form's settings.
  CaptureSettings demo;
  demo.format = {1, 11025, 8};
  demo.buffers = 3;
  demo.bufferSize = 2048;
  if (!DeviceOption(a, "in", s.in, error) || !DeviceOption(a, "out", s.out, error) ||
      !CaptureOptions(a, demo, s.capture, error) || !SecondsOption(a, "seconds", s.seconds, error) ||
      !StallOption(a, s.stallSeconds, error))
    return false;
  if (!a.positional.empty()) {
    error = "echo takes no file (got '" + a.positional[0] + "')";
    return false;
  }
  s.allowLoss = a.flags.count("allow-loss") != 0;
  return true;
}

}  // namespace

int RunEcho(const Args& args) {
  ParsedArgs a;
  EchoSettings s;
  std::string error;
  if (!ParseArgs(args, {"in", "out", "rate", "channels", "bits", "buffers", "buffer-size", "seconds", "stall-timeout"},
                 a, error, {"allow-loss", "float"}))
    return UsageError(error, "echo");
  if (a.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (!ParseEcho(a, s, error)) return UsageError(error, "echo");

  SignalGuard signals;
  const PcmFormat& format = s.capture.format;
  const double bytesPerSecond = static_cast<double>(format.rate) * format.channels * format.bits / 8;
  const double bufferSeconds = static_cast<double>(s.capture.bufferSize) / bytesPerSecond;
  // The input must fill a buffer, and the output has a few queued to play.
  StallWatch input(s.stallSeconds + bufferSeconds);
  StallWatch output(s.stallSeconds + bufferSeconds * static_cast<double>(s.capture.buffers));
  orvanta::TOrvantaIn in(nullptr);
  orvanta::TOrvantaOut out(nullptr);
  ApplyFormat(in, s.in, s.capture);
  ApplyFormat(out, s.out, format);

  StatusLine status;
  long echoed = 0;
  LossCount loss;
  in.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) {
    input.Progress();
    if (out.QueuedCount() == 0) output.Progress();  // an idle output owes nothing yet
    if (size > 0 && out.Play(data, size)) ++echoed;  // a buffer cut short by a gap is echoed too
    loss.Delivered(in.StreamPosition(), size);
    status.Show("echo " + LevelBar(PeakLevel(data, static_cast<std::size_t>(size), format), 30) + " " +
                std::to_string(echoed) + " buffers echoed" +
                (loss.bytes() ? ", input lost " + Duration(static_cast<double>(loss.bytes()) / bytesPerSecond) : "") +
                (out.Underruns() ? ", output ran dry " + std::to_string(out.Underruns()) + " times" : ""));
  });
  out.SetOnDone([&](orvanta::TObject*) { output.Progress(); });

  // The demo's order: input, then output.
  std::string inFailure, outFailure;
  WatchFailure(in, inFailure);
  WatchFailure(out, outFailure);
  WatchRecovery(in, input, &loss);
  WatchRecovery(out, output);
  if (!in.Open()) {
    in.Close();
    return Fail(OpenFailure("input", s.in, format) + Because());
  }
  if (!out.Open()) {
    out.Close();
    in.Close();
    return Fail(OpenFailure("output", s.out, format) + Because());
  }
  PrintPlatformReports();
  platform::ProcessMessages();  // queue the capture buffers at once: until then the input has nowhere to go
  input.Progress();
  output.Progress();

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(s.seconds.value_or(0)));
  std::string failed;
  while (!SignalGuard::caught() && (!s.seconds || Clock::now() < end)) {
    // Every buffer wakes the loop; the wait only bounds how late a stall or
    // a signal is noticed (a quarter of a second: an echo's wake-ups are
    // most of its cost), and ends when --seconds does.
    long waitMs = 250;
    if (s.seconds) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      waitMs = std::clamp<long>(static_cast<long>(left), 1, waitMs);
    }
    platform::WaitMessage(static_cast<int>(waitMs));
    platform::ProcessMessages();
    if (!inFailure.empty()) {
      failed = "input device " + DeviceName(s.in) + " failed: " + inFailure;
      break;
    }
    if (!outFailure.empty()) {
      failed = "output device " + DeviceName(s.out) + " failed: " + outFailure;
      break;
    }
    if (out.QueuedCount() == 0) output.Progress();
    const bool inputStalled = input.Stalled();
    if (inputStalled || output.Stalled()) {
      failed = std::string(inputStalled ? "input device " + DeviceName(s.in) + " delivered"
                                        : "output device " + DeviceName(s.out) + " played") +
               " nothing for " + Duration((inputStalled ? input : output).Silent()) + " (--stall-timeout " +
               Duration(s.stallSeconds) + "; is the sound server stuck?)";
      break;
    }
  }
  // The demo's order again: playback first, then capture.
  out.Close();
  in.Close();
  status.Finish();
  // One line ends every run, whatever ended it: what the input lost and how
  // often the output ran dry are worth knowing even when nothing else went wrong.
  const double ran = std::chrono::duration<double>(Clock::now() - start).count();
  const double silence = static_cast<double>(out.SilenceBytes()) / bytesPerSecond;
  const bool dropped = loss.bytes() > loss.awayBytes();
  std::string inputLost = dropped ? "lost " + loss.Describe(bytesPerSecond) : "";
  if (loss.awayBytes()) inputLost += (dropped ? " and " : "lost ") + loss.DescribeAway(bytesPerSecond);
  const std::string told = "input " + (loss.bytes() ? inputLost : "lost nothing") + ", output " +
                           RanDry(out.Underruns(), silence) +
                           (dropped ? "; use more or larger buffers (--buffers, --buffer-size)" : "");
  const std::string late = TakePlatformReports();  // a failure's own report is told in its line
  if (!failed.empty()) return Fail(failed + "; " + told);
  if (const int signal = SignalGuard::caught()) {
    Fail("stopped by " + SignalGuard::Name(signal) + " after " + Duration(ran) + ": " + told);
    return kExitSignal + signal;
  }
  if (!late.empty()) return Fail(late + "; " + told);
  Fail("echoed " + Duration(ran) + ": " + told);
  return loss.bytes() && !s.allowLoss ? kExitLoss : kExitOk;
}

}  // namespace cli
