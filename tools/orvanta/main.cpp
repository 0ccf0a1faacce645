// orvanta: record, play and echo sound with the Orvanta components, and list
// the devices they can use.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "command_support.h"
#include "commands.h"
#ifdef _WIN32
#include <vector>

#include "console_win.h"
#include "platform/utf8_win.h"
#endif

namespace {

constexpr const char* kUsage =
    "usage: orvanta <command> [options]\n"
    "  devices                       list the input and output devices\n"
    "  record [options] --seconds S FILE.wav\n"
    "                                record from an input device into a WAV file\n"
    "  play [options] FILE.wav       play a WAV file ('-' is standard input)\n"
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

// What was printed must have reached its reader: a full disk or a closed
// pipe behind standard output is a failure, not a success.
int CheckOutput(int status) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  const int error = errno;
  cli::Fail(std::string("cannot write to standard output: ") + std::strerror(error));
  return status == cli::kExitOk ? cli::kExitFailed : status;
}

int Run(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    std::FILE* to = argc < 2 ? stderr : stdout;
    std::fputs(kUsage, to);
    std::fputs(cli::kExitStatusHelp, to);
    return argc < 2 ? cli::kExitUsage : CheckOutput(cli::kExitOk);
  }
  cli::HoldPlatformReports();
  for (const Command& c : kCommands)
    if (!std::strcmp(argv[1], c.name)) return CheckOutput(c.run(cli::Args(argv + 2, argv + argc)));
  cli::Fail(std::string("unknown command '") + argv[1] + "' (see orvanta --help)");
  return cli::kExitUsage;
}

}  // namespace

#ifdef _WIN32
// The wide entry point: the arguments as the system keeps them, whatever
// its code page, passed on in UTF-8 like everything else of the command's.
extern "C" int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> utf8;
  for (int i = 0; i < argc; ++i) utf8.push_back(platform::Utf8FromWide(argv[i]));
  std::vector<char*> args;
  for (std::string& a : utf8) args.push_back(a.data());
  args.push_back(nullptr);
  cli::SetUpConsole();
  const int status = Run(argc, args.data());
  cli::ConsoleCommandFinished();
  return status;
}
#else
int main(int argc, char** argv) { return Run(argc, argv); }
#endif
