// orvanta devices: the input and output devices, numbered as --device takes
// them, with the default (what "--device default" opens) marked; with
// --watch, then each change as it comes, until a signal ends it.
#include <cstdio>
#include <string>
#include <vector>

#include "command_support.h"
#include "commands.h"
#include "orvanta/orvanta.h"
#include "platform/audio_service.h"
#include "platform/messages.h"

namespace cli {
namespace {

constexpr const char* kUsage =
    "usage: orvanta devices [--watch]\n"
    "Lists the input and output devices. The number is what --device takes;\n"
    "'*' marks the default, which --device default (or no --device) opens.\n"
    "In brackets, the format a device runs in, where the sound server says.\n"
    "--watch: then prints a line for each device added or removed and each\n"
    "default that moves, until Ctrl-C (SIGINT) or SIGTERM ends it (status 0).\n";

constexpr std::size_t kNumbered = 10;  // --device takes 0..9

void PrintList(const char* title, const std::vector<platform::AudioDeviceInfo>& devices) {
  std::printf("%s:\n", title);
  if (devices.empty()) std::printf("  (none)\n");
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    const std::string number = i < kNumbered ? std::to_string(i) : "-";
    std::printf("  %2s %c %s", number.c_str(), d.isDefault ? '*' : ' ', d.name.c_str());
    if (!d.description.empty() && d.description != d.name) std::printf("  (%s)", d.description.c_str());
    if (!d.preferredFormat.empty()) std::printf("  [%s]", d.preferredFormat.c_str());
    std::printf("\n");
  }
}

}  // namespace

// Prints each change on its line as it comes, until a signal.
int WatchChanges(orvanta::TOrvantaDevices& devices) {
  SignalGuard signals;
  devices.SetOnChange([](orvanta::TObject*, const orvanta::TOVDeviceChange& change) {
    std::printf("%s\n", change.text.c_str());
    std::fflush(stdout);
  });
  std::fflush(stdout);
  while (!SignalGuard::caught()) {
    // A signal does not wake the loop: look for one a few times a second.
    platform::WaitMessage(200);
    platform::ProcessMessages();
    PrintPlatformReports();
  }
  return kExitOk;
}

int RunDevices(const Args& args) {
  ParsedArgs a;
  std::string error;
  if (!ParseArgs(args, {}, a, error, {"watch"})) return UsageError(error, "devices");
  if (a.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (!a.positional.empty()) return UsageError("devices takes no arguments (got '" + a.positional[0] + "')", "devices");
  const bool watch = a.flags.count("watch") != 0;
  // Watching from before the listing, so no change falls between the two.
  orvanta::TOrvantaDevices devices(nullptr);
  if (watch) devices.SetActive(true);
  const platform::AudioDeviceList list = watch ? devices.Devices() : platform::ListAudioDevices();
  // No backend serves (ORVANTA_AUDIO names one that cannot): nothing can be opened.
  if (list.backend.empty() || list.backend == "none") return Fail("no sound backend" + Because());
  PrintPlatformReports();
  std::printf("sound backend: %s\n", list.backend.c_str());
  PrintList("input devices", list.inputs);
  PrintList("output devices", list.outputs);
  if (list.inputs.size() > kNumbered || list.outputs.size() > kNumbered)
    std::printf("devices marked '-' cannot be chosen by number; only 0..9 can\n");
  return watch ? WatchChanges(devices) : kExitOk;
}

}  // namespace cli
