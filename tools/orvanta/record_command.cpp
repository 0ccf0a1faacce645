// orvanta record: capture from an input device into a WAV file.
#include <cstdio>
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
    "usage: orvanta record [--device default|0..9] [--rate HZ] [--channels N] [--bits 8|16]\n"
    "                      [--buffers N] [--buffer-size BYTES] --seconds S FILE.wav\n";

struct RecordSettings {
  orvanta::TOVDev device = orvanta::wvMapper;
  CaptureSettings capture;
  double seconds = 0;
  std::string path;
};

bool ParseRecord(const Args& args, RecordSettings& s, std::string& error) {
  ParsedArgs a;
  if (!ParseArgs(args, {"device", "rate", "channels", "bits", "buffers", "buffer-size", "seconds"}, a, error))
    return false;
  std::optional<double> seconds;
  // The component's own defaults: 8000 Hz, 8-bit, one channel, 2 buffers of 2048 bytes.
  if (!DeviceOption(a, "device", s.device, error) || !CaptureOptions(a, CaptureSettings{}, s.capture, error) ||
      !SecondsOption(a, "seconds", seconds, error))
    return false;
  if (!seconds) {
    error = "--seconds is required";
    return false;
  }
  if (a.positional.size() != 1) {
    error = "record needs exactly one output file";
    return false;
  }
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

  const PcmFormat& format = s.capture.format;
  WavWriter wav;
  if (!wav.Open(s.path, format, error)) return Fail(error);

  const long frameBytes = format.channels * format.bits / 8;
  const auto target = static_cast<std::size_t>(s.seconds * format.rate + 0.999999) * frameBytes;
  const double bytesPerSecond = static_cast<double>(format.rate) * frameBytes;
  StatusLine status;
  bool writeFailed = false;

  orvanta::TOrvantaIn in(nullptr);
  ApplyFormat(in, s.device, s.capture);
  in.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) {
    if (writeFailed || wav.bytesWritten() >= target) return;
    if (!wav.Write(data, static_cast<std::size_t>(size), error)) {
      writeFailed = true;
      return;
    }
    status.Show("recording " + std::to_string(wav.bytesWritten() / bytesPerSecond).substr(0, 4) + " s of " +
                std::to_string(s.seconds).substr(0, 4) + " s " + LevelBar(PeakLevel(data, static_cast<std::size_t>(size), format.bits), 30));
  });

  if (!in.Open()) {
    in.Close();
    return Fail(OpenFailure("input", s.device, format));
  }

  std::string why;
  bool deviceFailed = false;
  bool interrupted = false;
  {
    InterruptGuard ctrlC;
    while (!writeFailed && wav.bytesWritten() < target && !(interrupted = InterruptGuard::interrupted())) {
      platform::WaitMessage(100);
      platform::ProcessMessages();
      if (platform::AudioDeviceFailed(in.DeviceID(), &why)) {
        platform::ProcessMessages();  // the buffers it gave back, with what they hold
        deviceFailed = true;
        break;
      }
    }
  }
  in.Close();
  status.Finish();

  if (writeFailed) return Fail(error);  // the writer abandons its file
  if (!wav.Commit(error)) return Fail(error);
  if (deviceFailed) return 1;  // the failure has been reported once already
  return interrupted ? 130 : 0;
}

}  // namespace cli
