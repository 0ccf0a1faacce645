// orvanta echo: play the input back one buffer later, the demo's echo
// without a window. Every full capture buffer goes to Play; a partial one
// (the last, when recording stops) is not played.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "cli_options.h"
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

volatile std::sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

int Fail(const std::string& message) {
  std::fprintf(stderr, "orvanta: %s\n", message.c_str());
  return 1;
}

struct EchoSettings {
  orvanta::TOVDev in = orvanta::wvMapper;
  orvanta::TOVDev out = orvanta::wvMapper;
  PcmFormat format;
  long buffers = 3;
  long bufferSize = 2048;
  std::optional<double> seconds;
};

bool ParseEcho(const Args& args, EchoSettings& s, bool& help, std::string& error) {
  ParsedArgs a;
  if (!ParseArgs(args, {"in", "out", "rate", "channels", "bits", "buffers", "buffer-size", "seconds"}, a, error))
    return false;
  help = a.help;
  long rate, channels, bits;
  if (!DeviceOption(a, "in", s.in, error) || !DeviceOption(a, "out", s.out, error) ||
      !IntOption(a, "rate", 1, 384000, 11025, rate, error) || !IntOption(a, "channels", 1, 2, 1, channels, error) ||
      !IntOption(a, "bits", 8, 16, 8, bits, error) || !IntOption(a, "buffers", 1, 9, 3, s.buffers, error) ||
      !IntOption(a, "buffer-size", 16, 16 * 1024 * 1024, 2048, s.bufferSize, error) ||
      !SecondsOption(a, "seconds", s.seconds, error))
    return false;
  if (bits != 8 && bits != 16) {
    error = "--bits must be 8 or 16";
    return false;
  }
  const long frame = channels * bits / 8;
  if (s.bufferSize % frame != 0) {
    error = "--buffer-size must be a multiple of " + std::to_string(frame) + " bytes (one sample frame)";
    return false;
  }
  if (!a.positional.empty()) {
    error = "echo takes no file";
    return false;
  }
  s.format = {static_cast<int>(channels), static_cast<int>(rate), static_cast<int>(bits)};
  return true;
}

std::string Describe(const char* what, orvanta::TOVDev device, const PcmFormat& f) {
  return std::string("cannot open ") + what + " device " +
         (device == orvanta::wvMapper ? "default" : std::to_string(device - orvanta::wvDevice0)) + " for " +
         std::to_string(f.rate) + " Hz, " + std::to_string(f.bits) + "-bit, " + std::to_string(f.channels) +
         " channel(s)";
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

  orvanta::TOrvantaIn in(nullptr);
  orvanta::TOrvantaOut out(nullptr);
  in.SetDevice(s.in);
  in.SetChannels(s.format.channels);
  in.SetSamples(s.format.rate);
  in.SetSampleBits(s.format.bits);
  in.SetMaxBuffers(static_cast<orvanta::TOVIBuffers>(s.buffers));
  in.SetBufferSize(static_cast<orvanta::TOVIBufferSize>(s.bufferSize));
  out.SetDevice(s.out);
  out.SetChannels(s.format.channels);
  out.SetSamples(s.format.rate);
  out.SetSampleBits(s.format.bits);

  StatusLine status;
  long echoed = 0;
  in.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) {
    if (size == in.BufferSize() && out.Play(data, size)) ++echoed;
    status.Show("echo " + LevelBar(PeakLevel(data, static_cast<std::size_t>(size), s.format.bits), 30) + " " +
                std::to_string(echoed) + " buffers echoed");
  });

  // The demo's order: input, then output.
  if (!in.Open()) {
    in.Close();
    return Fail(Describe("input", s.in, s.format));
  }
  if (!out.Open()) {
    out.Close();
    in.Close();
    return Fail(Describe("output", s.out, s.format));
  }
  platform::ProcessMessages();  // queue the capture buffers at once: until then the input has nowhere to go

  auto previous = std::signal(SIGINT, OnInterrupt);
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(s.seconds.value_or(0)));
  bool deviceFailed = false;
  while (!interrupted && (!s.seconds || Clock::now() < end)) {
    platform::WaitMessage(50);
    platform::ProcessMessages();
    if (platform::AudioDeviceFailed(in.DeviceID()) || platform::AudioDeviceFailed(out.DeviceID())) {
      deviceFailed = true;
      break;
    }
  }
  std::signal(SIGINT, previous);
  // The demo's order again: playback first, then capture.
  out.Close();
  in.Close();
  status.Finish();
  return deviceFailed ? 1 : 0;  // a dead device has been reported once already
}

}  // namespace cli
