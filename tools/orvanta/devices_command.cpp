// orvanta devices: the input and output devices, numbered as --device takes
// them, with the default (what "--device default" opens) marked.
#include <cstdio>
#include <string>
#include <vector>

#include "command_support.h"
#include "commands.h"
#include "platform/audio_service.h"

namespace cli {
namespace {

constexpr const char* kUsage =
    "usage: orvanta devices\n"
    "Lists the input and output devices. The number is what --device takes;\n"
    "'*' marks the default, which --device default (or no --device) opens.\n"
    "In brackets, the format a device runs in, where the sound server says.\n";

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

int RunDevices(const Args& args) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
  }
  if (!args.empty()) return UsageError("devices takes no arguments (got '" + args[0] + "')", "devices");
  const platform::AudioDeviceList list = platform::ListAudioDevices();
  // No backend serves (ORVANTA_AUDIO names one that cannot): nothing can be opened.
  if (list.backend.empty() || list.backend == "none") return Fail("no sound backend" + Because());
  PrintPlatformReports();
  std::printf("sound backend: %s\n", list.backend.c_str());
  PrintList("input devices", list.inputs);
  PrintList("output devices", list.outputs);
  if (list.inputs.size() > kNumbered || list.outputs.size() > kNumbered)
    std::printf("devices marked '-' cannot be chosen by number; only 0..9 can\n");
  return kExitOk;
}

}  // namespace cli
