// orvanta play: play a WAV file on an output device.
//
// The sound goes to the device in blocks of a quarter of a second, a few
// blocks ahead of what is heard: each done notification hands over the next
// block, so that memory stays small whatever the file's length.
#include <algorithm>
#include <chrono>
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

constexpr const char* kUsage = "usage: orvanta play [--device default|0..9] FILE.wav\n";

constexpr double kBlockSeconds = 0.25;
constexpr int kBlocksAhead = 4;
// A device that plays nothing for this long beyond what it holds is stuck.
constexpr double kStallSeconds = 10;

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", s);
  return text;
}

}  // namespace

int RunPlay(const Args& args) {
  ParsedArgs a;
  std::string error;
  orvanta::TOVDev device = orvanta::wvMapper;
  if (!ParseArgs(args, {"device"}, a, error) || !DeviceOption(a, "device", device, error))
    return Fail(error + " (see orvanta play --help)"), 2;
  if (a.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (a.positional.size() != 1) return Fail("play needs exactly one WAV file (see orvanta play --help)"), 2;
  const std::string& path = a.positional[0];

  WavData wav;
  if (!ReadWav(path, wav, error)) return Fail(error);
  if (wav.bytes.empty()) return Fail("'" + path + "' holds no sound");

  const std::size_t frameBytes = static_cast<std::size_t>(wav.format.channels * wav.format.bits / 8);
  const double bytesPerSecond = static_cast<double>(wav.format.rate) * static_cast<double>(frameBytes);
  const std::size_t framesPerBlock = std::max<std::size_t>(1, static_cast<std::size_t>(wav.format.rate * kBlockSeconds));
  const std::size_t blockBytes = framesPerBlock * frameBytes;
  const std::size_t total = wav.bytes.size();
  const double totalSeconds = static_cast<double>(total) / bytesPerSecond;

  orvanta::TOrvantaOut out(nullptr);
  ApplyFormat(out, device, wav.format);

  std::size_t handed = 0;
  std::size_t blocksHanded = 0;
  bool refused = false;
  auto feed = [&] {
    while (!refused && handed < total && out.QueuedCount() < kBlocksAhead) {
      const std::size_t n = std::min(blockBytes, total - handed);
      if (!out.Play(wav.bytes.data() + handed, static_cast<std::int32_t>(n))) {
        refused = true;
        return;
      }
      handed += n;
      ++blocksHanded;
    }
  };
  out.SetOnDone([&](orvanta::TObject*) { feed(); });

  if (!out.Open()) return Fail(OpenFailure("output", device, wav.format));
  feed();

  StatusLine status;
  InterruptGuard ctrlC;
  bool interrupted = false;
  using Clock = std::chrono::steady_clock;
  auto lastProgress = Clock::now();
  std::size_t lastPlayedBlocks = 0;
  bool deviceFailed = false, stalled = false;
  std::string why;
  while (!(handed == total && out.QueuedCount() == 0) && !refused && !(interrupted = InterruptGuard::interrupted())) {
    platform::WaitMessage(100);
    platform::ProcessMessages();
    if (platform::AudioDeviceFailed(out.DeviceID(), &why)) {
      deviceFailed = true;
      break;
    }
    const std::size_t playedBlocks = blocksHanded - static_cast<std::size_t>(out.QueuedCount());
    if (playedBlocks != lastPlayedBlocks) {
      lastPlayedBlocks = playedBlocks;
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress >
               std::chrono::duration<double>(kStallSeconds + kBlockSeconds * kBlocksAhead)) {
      stalled = true;
      break;
    }
    const double heard = std::min(total, playedBlocks * blockBytes) / bytesPerSecond;
    status.Show("playing " + Seconds(heard) + " s of " + Seconds(totalSeconds) + " s");
  }
  out.Close();
  status.Finish();

  if (deviceFailed) return 1;  // the service has reported why, once
  if (refused) return Fail("out of memory for the sound of '" + path + "'");
  if (stalled) return Fail("output device " + DeviceName(device) + " stopped playing");
  return interrupted ? 130 : 0;
}

}  // namespace cli
