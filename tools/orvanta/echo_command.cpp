// orvanta echo: play the input back one buffer later, the demo's echo
// without a window. Every full capture buffer goes to Play; a partial one
// (the last, when recording stops) is not played.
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
    "usage: orvanta echo [--in default|0..9] [--out default|0..9] [--rate HZ] [--channels N]\n"
    "                    [--bits 8|16] [--buffers N] [--buffer-size BYTES] [--seconds S]\n"
    "Plays what the input device records on the output device, one buffer later,\n"
    "for S seconds or until interrupted. Defaults: 11025 Hz, 8-bit, one channel,\n"
    "3 buffers of 2048 bytes.\n";

struct EchoSettings {
  orvanta::TOVDev in = orvanta::wvMapper;
  orvanta::TOVDev out = orvanta::wvMapper;
  CaptureSettings capture;
  std::optional<double> seconds;
};

bool ParseEcho(const Args& args, EchoSettings& s, bool& help, std::string& error) {
  ParsedArgs a;
  if (!ParseArgs(args, {"in", "out", "rate", "channels", "bits", "buffers", "buffer-size", "seconds"}, a, error))
    return false;
  help = a.help;
  // The demo form's settings.
  CaptureSettings demo;
  demo.format = {1, 11025, 8};
  demo.buffers = 3;
  demo.bufferSize = 2048;
  if (!DeviceOption(a, "in", s.in, error) || !DeviceOption(a, "out", s.out, error) ||
      !CaptureOptions(a, demo, s.capture, error) || !SecondsOption(a, "seconds", s.seconds, error))
    return false;
  if (!a.positional.empty()) {
    error = "echo takes no file";
    return false;
  }
  return true;
}

}  // namespace

int RunEcho(const Args& args) {
  EchoSettings s;
  bool help = false;
  std::string error;
  if (!ParseEcho(args, s, help, error)) return Fail(error + " (see orvanta echo --help)"), 2;
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  const PcmFormat& format = s.capture.format;
  orvanta::TOrvantaIn in(nullptr);
  orvanta::TOrvantaOut out(nullptr);
  ApplyFormat(in, s.in, s.capture);
  ApplyFormat(out, s.out, format);

  StatusLine status;
  long echoed = 0;
  in.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) {
    if (size == in.BufferSize() && out.Play(data, size)) ++echoed;
    status.Show("echo " + LevelBar(PeakLevel(data, static_cast<std::size_t>(size), format.bits), 30) + " " +
                std::to_string(echoed) + " buffers echoed");
  });

  // The demo's order: input, then output.
  if (!in.Open()) {
    in.Close();
    return Fail(OpenFailure("input", s.in, format));
  }
  if (!out.Open()) {
    out.Close();
    in.Close();
    return Fail(OpenFailure("output", s.out, format));
  }
  platform::ProcessMessages();  // queue the capture buffers at once: until then the input has nowhere to go

  InterruptGuard ctrlC;
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(s.seconds.value_or(0)));
  bool deviceFailed = false;
  while (!InterruptGuard::interrupted() && (!s.seconds || Clock::now() < end)) {
    platform::WaitMessage(50);
    platform::ProcessMessages();
    if (platform::AudioDeviceFailed(in.DeviceID()) || platform::AudioDeviceFailed(out.DeviceID())) {
      deviceFailed = true;
      break;
    }
  }
  // The demo's order again: playback first, then capture.
  out.Close();
  in.Close();
  status.Finish();
  return deviceFailed ? 1 : 0;  // a dead device has been reported once already
}

}  // namespace cli
