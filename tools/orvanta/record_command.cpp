// orvanta record: capture from an input device into a WAV file.
#include <csignal>
#include <cstdio>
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
    "usage: orvanta record [--device default|0..9] [--rate HZ] [--channels N] [--bits 8|16]\n"
    "                      [--buffers N] [--buffer-size BYTES] --seconds S FILE.wav\n";

volatile std::sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

int Fail(const std::string& message) {
  std::fprintf(stderr, "orvanta: %s\n", message.c_str());
  return 1;
}

struct RecordSettings {
  orvanta::TOVDev device = orvanta::wvMapper;
  PcmFormat format;
  long buffers = 2;
  long bufferSize = 2048;
  double seconds = 0;
  std::string path;
};

bool ParseRecord(const Args& args, RecordSettings& s, std::string& error) {
  ParsedArgs a;
  if (!ParseArgs(args, {"device", "rate", "channels", "bits", "buffers", "buffer-size", "seconds"}, a, error))
    return false;
  long rate, channels, bits;
  std::optional<double> seconds;
  if (!DeviceOption(a, "device", s.device, error) || !IntOption(a, "rate", 1, 384000, 8000, rate, error) ||
      !IntOption(a, "channels", 1, 2, 1, channels, error) || !IntOption(a, "bits", 8, 16, 8, bits, error) ||
      !IntOption(a, "buffers", 1, 9, 2, s.buffers, error) ||
      !IntOption(a, "buffer-size", 16, 16 * 1024 * 1024, 2048, s.bufferSize, error) ||
      !SecondsOption(a, "seconds", seconds, error))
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
  if (!seconds) {
    error = "--seconds is required";
    return false;
  }
  if (a.positional.size() != 1) {
    error = "record needs exactly one output file";
    return false;
  }
  s.format = {static_cast<int>(channels), static_cast<int>(rate), static_cast<int>(bits)};
  s.seconds = *seconds;
  s.path = a.positional[0];
  return true;
}

}  // namespace

int RunRecord(const Args& args) {
  RecordSettings s;
  std::string error;
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!ParseRecord(args, s, error)) return Fail(error + " (see orvanta record --help)"), 2;

  WavWriter wav;
  if (!wav.Open(s.path, s.format, error)) return Fail(error);

  const long frameBytes = s.format.channels * s.format.bits / 8;
  const auto target = static_cast<std::size_t>(s.seconds * s.format.rate + 0.999999) * frameBytes;
  const double bytesPerSecond = static_cast<double>(s.format.rate) * frameBytes;
  StatusLine status;
  bool writeFailed = false;

  orvanta::TOrvantaIn in(nullptr);
  in.SetDevice(s.device);
  in.SetChannels(s.format.channels);
  in.SetSamples(s.format.rate);
  in.SetSampleBits(s.format.bits);
  in.SetMaxBuffers(static_cast<orvanta::TOVIBuffers>(s.buffers));
  in.SetBufferSize(static_cast<orvanta::TOVIBufferSize>(s.bufferSize));
  in.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) {
    if (writeFailed || wav.bytesWritten() >= target) return;
    if (!wav.Write(data, static_cast<std::size_t>(size), error)) {
      writeFailed = true;
      return;
    }
    status.Show("recording " + std::to_string(wav.bytesWritten() / bytesPerSecond).substr(0, 4) + " s of " +
                std::to_string(s.seconds).substr(0, 4) + " s " + LevelBar(PeakLevel(data, static_cast<std::size_t>(size), s.format.bits), 30));
  });

  if (!in.Open()) {
    in.Close();
    return Fail("cannot open input device " + std::string(s.device == orvanta::wvMapper ? "default" : std::to_string(s.device - 1)) +
                " for " + std::to_string(s.format.rate) + " Hz, " + std::to_string(s.format.bits) + "-bit, " +
                std::to_string(s.format.channels) + " channel(s)");
  }

  auto previous = std::signal(SIGINT, OnInterrupt);
  std::string why;
  bool deviceFailed = false;
  while (!writeFailed && wav.bytesWritten() < target && !interrupted) {
    platform::WaitMessage(100);
    platform::ProcessMessages();
    if (platform::AudioDeviceFailed(in.DeviceID(), &why)) {
      platform::ProcessMessages();  // the buffers it gave back, with what they hold
      deviceFailed = true;
      break;
    }
  }
  std::signal(SIGINT, previous);
  in.Close();
  status.Finish();

  if (writeFailed) return Fail(error);  // the writer abandons its file
  if (!wav.Commit(error)) return Fail(error);
  if (deviceFailed) return 1;  // the failure has been reported once already
  return interrupted ? 130 : 0;
}

}  // namespace cli
