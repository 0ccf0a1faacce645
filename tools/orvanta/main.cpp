// orvanta: record, play and echo sound with the Orvanta components, and list
// the devices they can use.
#include <cstdio>
#include <cstring>

#include "command_support.h"
#include "commands.h"

namespace {

constexpr const char* kUsage =
    "usage: orvanta <command> [options]\n"
    "  devices                       list the input and output devices\n"
    "  record [options] --seconds S FILE.wav\n"
    "  play [--device default|0..9] FILE.wav\n"
    "  echo [options]                play the input back one buffer later\n"
    "run 'orvanta <command> --help' for a command's options\n";

struct Command {
  const char* name;
  int (*run)(const cli::Args&);
};

constexpr Command kCommands[] = {
    {"devices", cli::RunDevices},
    {"record", cli::RunRecord},
    {"play", cli::RunPlay},
    {"echo", cli::RunEcho},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  cli::ReportEachFailureOnce();
  for (const Command& c : kCommands)
    if (!std::strcmp(argv[1], c.name)) return c.run(cli::Args(argv + 2, argv + argc));
  std::fprintf(stderr, "orvanta: unknown command '%s' (try 'orvanta --help')\n", argv[1]);
  return 2;
}
