// orvanta play: play a WAV file on an output device.
//
// The sound is read from the file as it is played, in blocks of a quarter of
// a second, a few blocks ahead of what is heard: each done notification hands
// over the next block, so that memory stays small whatever the file's length,
// and a pipe plays as well as a file.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "command_support.h"
#include "commands.h"
#include "orvanta/orvanta.h"
#include "platform/messages.h"
#include "terminal_meter.h"
#include "wav_file.h"

namespace cli {
namespace {

constexpr const char* kUsage =
    "usage: orvanta play [--device default|0..9|NAME] [--stall-timeout S] FILE.wav\n"
    "Plays a WAV file (RIFF, RIFX or RF64) of 8, 16, 24 or 32-bit integers or\n"
    "32-bit floats in 1 to 8 channels, from a file, a pipe or a FIFO ('-' is\n"
    "standard input). A device that plays nothing for --stall-timeout seconds (5)\n"
    "ends the run. SIGINT, SIGTERM or SIGHUP stop it and close the device.\n"
    "When the output ran dry (silence between two blocks), one line at the end\n"
    "says how often; the exit status stays 0, as the file itself is unharmed.\n";

constexpr double kBlockSeconds = 0.25;
constexpr int kBlocksAhead = 4;

// Hands the output blocks of sound read from the file, a few ahead.
class Feeder {
 public:
  Feeder(WavReader& reader, orvanta::TOrvantaOut& out, StallWatch& watch)
      : reader_(reader), out_(out), watch_(watch) {
    const PcmFormat& f = reader.format();
    frameBytes_ = static_cast<std::size_t>(f.frameBytes());
    block_.resize(std::max<std::size_t>(1, static_cast<std::size_t>(f.rate * kBlockSeconds)) * frameBytes_);
  }

  // Reads and queues until kBlocksAhead blocks wait or the sound ends. Comes
  // back early when a signal interrupts a read; false on a reading error.
  bool Feed() {
    while (!failed_ && out_.QueuedCount() < kBlocksAhead && !(reader_.ended() && filled_ == 0)) {
      std::size_t got = 0;
      if (!reader_.ended() && !reader_.Read(block_.data() + filled_, block_.size() - filled_, got, error_)) {
        failed_ = true;
        break;
      }
      filled_ += got;
      if (filled_ < block_.size() && !reader_.ended()) {
        if (got == 0) return true;  // a signal came: let the caller look
        continue;
      }
      // The device may have run dry while a slow pipe kept us: it has had
      // nothing to play, so its silence until now is no stall.
      if (out_.QueuedCount() == 0) watch_.Progress();
      if (!out_.Play(block_.data(), static_cast<std::int32_t>(filled_))) {
        failed_ = true;
        error_ = "out of memory for a block of " + std::to_string(filled_) + " bytes";
        return false;
      }
      handed_ += filled_;
      ++blocksHanded_;
      filled_ = 0;
    }
    return !failed_;
  }

  bool Done() const { return failed_ || (reader_.ended() && filled_ == 0); }
  const std::string& error() const { return error_; }
  std::size_t handed() const { return handed_; }
  std::size_t blocksHanded() const { return blocksHanded_; }
  std::size_t blockBytes() const { return block_.size(); }

 private:
  WavReader& reader_;
  orvanta::TOrvantaOut& out_;
  StallWatch& watch_;
  std::vector<char> block_;
  std::size_t frameBytes_ = 1;
  std::size_t filled_ = 0;
  std::size_t handed_ = 0;
  std::size_t blocksHanded_ = 0;
  bool failed_ = false;
  std::string error_;
};

}  // namespace

int RunPlay(const Args& args) {
  ParsedArgs a;
  std::string error;
  DeviceChoice device;
  double stallSeconds = kDefaultStallSeconds;
  if (!ParseArgs(args, {"device", "stall-timeout"}, a, error)) return UsageError(error, "play");
  if (a.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (!DeviceOption(a, "device", device, error) || !StallOption(a, stallSeconds, error))
    return UsageError(error, "play");
  if (a.positional.size() != 1)
    return UsageError(a.positional.empty() ? "play needs a WAV file" : "play takes one WAV file", "play");
  const std::string& path = a.positional[0];

  SignalGuard signals;
  WavReader reader;
  if (!reader.Open(path, error)) {
    if (const int signal = SignalGuard::caught()) return kExitSignal + signal;  // stopped while it waited
    return Fail(error);
  }
  const std::string culprit = path == "-" ? "standard input" : "'" + path + "'";
  if (reader.size() == std::uint64_t{0}) return Fail(culprit + " holds no sound");
  const PcmFormat& format = reader.format();
  const double bytesPerSecond = static_cast<double>(format.rate) * format.channels * format.bits / 8;

  orvanta::TOrvantaOut out(nullptr);
  ApplyFormat(out, device, format);
  StallWatch watch(stallSeconds + kBlockSeconds * kBlocksAhead);
  Feeder feeder(reader, out, watch);
  out.SetOnDone([&](orvanta::TObject*) {
    watch.Progress();
    feeder.Feed();
  });
  std::string failure;
  WatchFailure(out, failure);
  WatchRecovery(out, watch);
  if (!out.Open()) {
    out.Close();
    return Fail(OpenFailure("output", device, format) + Because());
  }
  PrintPlatformReports();
  watch.Progress();
  feeder.Feed();

  StatusLine status;
  std::string why;
  bool deviceFailed = false, stalled = false;
  while (!(feeder.Done() && out.QueuedCount() == 0) && !SignalGuard::caught()) {
    platform::WaitMessage(100);
    platform::ProcessMessages();
    feeder.Feed();  // again after a signal cut a read short
    if (!failure.empty()) {
      why = failure;
      deviceFailed = true;
      break;
    }
    if (out.QueuedCount() == 0) watch.Progress();  // waiting for the input, not the device
    if (watch.Stalled()) {
      stalled = true;
      break;
    }
    const std::size_t played = feeder.blocksHanded() - static_cast<std::size_t>(out.QueuedCount());
    const double heard = std::min(feeder.handed(), played * feeder.blockBytes()) / bytesPerSecond;
    status.Show("playing " + Duration(heard) +
                (reader.size() ? " of " + Duration(static_cast<double>(*reader.size()) / bytesPerSecond) : ""));
  }
  out.Close();
  status.Finish();

  // Underruns are told in the run's one line: with a failure's, or alone.
  const double silence = static_cast<double>(out.SilenceBytes()) / bytesPerSecond;
  const std::string dry = out.Underruns() ? "the output " + RanDry(out.Underruns(), silence) : "";
  const std::string andDry = dry.empty() ? "" : "; " + dry;
  const std::string late = TakePlatformReports();  // a failure's own report is told in its line below
  if (deviceFailed) return Fail("output device " + DeviceName(device) + " failed: " + why + andDry);
  if (stalled)
    return Fail("output device " + DeviceName(device) + " played nothing for " + Duration(watch.Silent()) +
                " (--stall-timeout " + Duration(stallSeconds) + "; is the sound server stuck?)" + andDry);
  if (const int signal = SignalGuard::caught()) {
    if (!dry.empty()) Fail("stopped by " + SignalGuard::Name(signal) + andDry);
    return kExitSignal + signal;
  }
  if (!feeder.error().empty()) return Fail(feeder.error() + andDry);
  if (feeder.handed() == 0) return Fail(culprit + " holds no sound");
  if (!late.empty()) return Fail(late + andDry);
  if (!dry.empty()) Fail("played " + culprit + ", but " + dry + "; the file is unharmed");
  return kExitOk;
}

}  // namespace cli
