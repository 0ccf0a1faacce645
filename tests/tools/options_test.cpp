// The command line of every command: a wrong one is one line and status 2,
// and nothing is recorded or played; help is help wherever it is asked.
#include <gtest/gtest.h>

#include "orvanta_runner.h"

namespace orvanta_test {
namespace {

class Options : public CommandTest {};

TEST_F(Options, AWrongCommandLineIsOneLineAndStatusTwo) {
  // A real path in the test's folder, so that a wrongly accepted command line leaves a file for
  // Holds to find.
  const std::string out = Path("x.wav");
  // Several number cases, such as "0x10", " 1", "1e2" and "inf", are ones strtod would accept, so
  // they pin down a stricter parser. The buffer of 1001 bytes is refused because a 16-bit sample
  // takes 2 bytes and 1001 is odd.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"dance"},
      {"record", out},
      {"record", "--seconds", "1"},
      {"record", "--seconds", "1", out, Path("y.wav")},
      {"record", "--seconds", "0x10", out},
      {"record", "--seconds", " 1", out},
      {"record", "--seconds", "1 ", out},
      {"record", "--seconds", "1e2", out},
      {"record", "--seconds", "-1", out},
      {"record", "--seconds", "inf", out},
      {"record", "--rate", "0", "--seconds", "1", out},
      {"record", "--rate", "+8000", "--seconds", "1", out},
      {"record", "--bits", "12", "--seconds", "1", out},
      {"record", "--bits", "0", "--seconds", "1", out},
      {"record", "--channels", "9", "--seconds", "1", out},
      {"record", "--float", "--bits", "16", "--seconds", "1", out},
      {"record", "--float=yes", "--seconds", "1", out},
      {"echo", "--float", "--bits", "24", "--seconds", "1"},
      {"record", "--buffers", "10", "--seconds", "1", out},
      {"record", "--buffer-size", "15", "--seconds", "1", out},
      {"record", "--bits", "16", "--buffer-size", "1001", "--seconds", "1", out},
      {"record", "--device", "10", "--seconds", "1", out},
      {"record", "--stall-timeout", "0", "--seconds", "1", out},
      {"record", "--speed", "2", "--seconds", "1", out},
      {"record", "-s", "1", out},
      {"record", "--allow-loss=yes", "--seconds", "1", out},
      {"record", "--seconds"},
      {"play"},
      {"play", "--device", "", Path("in.wav")},
      {"play", "--stall-timeout", "never", Path("in.wav")},
      {"echo", "--seconds", "1", "file.wav"},
      {"echo", "--in", "11"},
      {"devices", "all"},
  };
  for (const auto& args : cases) {
    std::string shown;
    // The quotes keep empty arguments and stray spaces visible in a failure message, as in ' 1'.
    for (const std::string& a : args) shown += " '" + a + "'";
    SCOPED_TRACE("orvanta" + shown);
    const Outcome run = RunOrvanta(args);
    EXPECT_EQ(run.exitCode, 2);
    // With no arguments at all only the status is checked, not the form of the message.
    if (!args.empty()) {
      EXPECT_TRUE(OneErrorLine(run));
    }
    // RunOrvanta keeps its standard error file outside this folder, so an empty folder is the
    // right expectation.
    EXPECT_TRUE(Holds({})) << "something was written";
  }
}

TEST_F(Options, BitsAreRefusedInOneWordingWhateverTheNumber) {
  std::string wording;
  for (const char* bits : {"0", "12", "20", "x"}) {
    std::string line = RunOrvanta({"record", "--bits", bits, "--seconds", "1", Path("x.wav")}).errors;
    // Searching from "got" skips the same digits earlier in the line. If "got" is missing, the
    // search starts at npos and finds nothing, so the assertion below fails.
    const std::size_t at = line.find(bits, line.find("got"));
    ASSERT_NE(at, std::string::npos) << line;
    // Puts N in place of the value, so "got 12" and "got x" both become "got N" and the lines can
    // be compared.
    line = line.substr(0, at) + "N" + line.substr(at + std::string(bits).size());
    // The first line becomes the reference for the other three.
    if (wording.empty()) wording = line;
    EXPECT_EQ(line, wording);
  }
}

TEST_F(Options, HelpIsHelpWhereverItIsAsked) {
  const std::string out = Path("x.wav");
  // Help must win over other mistakes: 12 bits is refused without --help, one record has no
  // --seconds, and missing.wav does not exist.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"record", out, "--help"}, {"record", "--seconds", "1", out, "-h"}, {"record", "--bits", "12", "--help"},
           {"play", "missing.wav", "--help"}, {"echo", "--help"}, {"devices", "--help"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Outcome run = RunOrvanta(args, StdoutTo(Path("help.txt")));
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(ReadFile(Path("help.txt")).rfind("usage: orvanta " + args[0], 0), 0u);
    EXPECT_TRUE(Holds({"help.txt"})) << "help recorded something";
  }
  const Outcome top = RunOrvanta({"--help"}, StdoutTo(Path("help.txt")));
  EXPECT_EQ(top.exitCode, 0);
  const std::string help = ReadFile(Path("help.txt"));
  // The spaces around the single digits keep them from matching inside a number such as 130. The
  // last three are 128 plus SIGINT (2), SIGTERM (15) and SIGHUP (1).
  for (const char* status : {"exit status", "  0 ", "  1 ", "  2 ", "  3 ", "130", "143", "129"})
    EXPECT_NE(help.find(status), std::string::npos) << status << " is missing from:\n" << help;
}

TEST_F(Options, OutputThatCannotBeWrittenIsAFailure) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"devices"}, {"--help"}, {"record", "--help"}}) {
    SCOPED_TRACE(args[0]);
    // Opening /dev/full succeeds and writing fails. Buffered text may meet that error only when
    // flushed, so a program that ignores the result of its last flush would exit with 0.
    const Outcome run = RunOrvanta(args, StdoutTo("/dev/full"));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(OneErrorLine(run));
  }
}

TEST_F(Options, DevicesFailsWhenNoBackendServes) {
  // The runner applies this environment after its own default, so "bogus" replaces "virtual".
  const Outcome run = RunOrvanta({"devices"}, StdoutTo(Path("list.txt"), {{"ORVANTA_AUDIO", "bogus"}}));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(OneErrorLine(run));
  EXPECT_NE(run.errors.find("bogus"), std::string::npos) << run.errors;
  EXPECT_EQ(ReadFile(Path("list.txt")), "");

  // The same command with the default backend works, which ties the failure above to the backend's
  // name.
  const Outcome ok = RunOrvanta({"devices"}, StdoutTo(Path("list.txt")));
  EXPECT_EQ(ok.exitCode, 0) << ok.errors;
  EXPECT_EQ(ReadFile(Path("list.txt")).rfind("sound backend: virtual\n", 0), 0u);
}

}  // namespace
}  // namespace orvanta_test
