// orvanta echo, run as a user runs it, on the virtual devices in real time.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>

#include "orvanta_runner.h"

namespace orvanta_test {
namespace {

class EchoCommand : public CommandTest {};

::testing::AssertionResult IsPrefix(const std::string& output, const std::string& input) {
  // The size is compared first, so output longer than the input fails even if it begins with all
  // of it. Empty output passes, which is why the tests also check a minimum size.
  if (output.size() <= input.size() && input.compare(0, output.size(), output) == 0)
    return ::testing::AssertionSuccess();
  // Stops at the shorter length: if the output is the whole input plus extra bytes, the reported
  // position is the input's size.
  std::size_t i = 0;
  while (i < output.size() && i < input.size() && output[i] == input[i]) ++i;
  return ::testing::AssertionFailure() << output.size() << " bytes played, of " << input.size()
                                       << " input bytes; they differ from byte " << i;
}

TEST_F(EchoCommand, PlaysTheInputsFirstBytesInOrderUntilTimeOrASignal) {
  // Random bytes make a dropped or repeated block show as a mismatch, which a regular pattern
  // could hide. The fixed seed makes a failure repeatable. At 11025 bytes a second this is 4 s of
  // input, more than the 2 s run uses.
  const std::string input = RandomBytes(11025 * 4, 4);
  WriteFile(Path("in.raw"), input);
  RunOptions o{.env = {{"ORVANTA_VIRTUAL_INPUT", Path("in.raw")}, {"ORVANTA_VIRTUAL_OUTPUT", Path("out.raw")}}};

  const Outcome timed = RunOrvanta({"echo", "--seconds", "2"}, o);
  EXPECT_EQ(timed.exitCode, 0) << timed.errors;
  EXPECT_TRUE(OneErrorLine(timed));
  EXPECT_NE(timed.errors.find("input lost nothing"), std::string::npos) << timed.errors;
  std::string output = ReadFile(Path("out.raw"));
  EXPECT_GT(output.size(), 11025u) << "at least a second of echo";
  EXPECT_TRUE(IsPrefix(output, input));

  // A signal closes both devices; the status says which signal.
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    // The previous run's file would satisfy FileGrown at the first poll, and the signal would be
    // timed from before this run had played anything.
    fs::remove(Path("out.raw"));
    o.signal = signal;
    o.signalAfter = std::chrono::milliseconds(1000);
    o.started = FileGrown(dir_, "out.raw", 0);  // it echoes
    const Outcome stopped = RunOrvanta({"echo"}, o);
    // 130 for SIGINT and 143 for SIGTERM. RunOrvanta gives the same number for a process killed
    // outright, so it is the closing line checked next that shows an orderly end.
    EXPECT_EQ(stopped.exitCode, 128 + signal) << stopped.errors;
    EXPECT_TRUE(OneErrorLine(stopped));
    EXPECT_NE(stopped.errors.find("input lost nothing"), std::string::npos) << stopped.errors;
    output = ReadFile(Path("out.raw"));
    EXPECT_GT(output.size(), 2048u);
    EXPECT_TRUE(IsPrefix(output, input));
  }
}

// Stopped for longer than the input device can hold (a second), echo loses
// input: its last line says how much, with no terminal, and the status is 3
// unless loss is allowed.
TEST_F(EchoCommand, SaysWhatInputWasLostAndExitsThreeUnlessAllowed) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "--allow-loss" : "loss not allowed");
    fs::remove(Path("out.raw"));
    RunOptions o{.env = {{"ORVANTA_VIRTUAL_OUTPUT", Path("out.raw")}}};
    o.started = FileGrown(dir_, "out.raw", 0);  // it echoes
    o.pauseAfter = std::chrono::milliseconds(500);
    // The stop lasts from about 0.5 s to 3 s after the first output, inside the 4 s run. With one
    // second held by the device, some 1.5 s of input has nowhere to go.
    o.pauseFor = std::chrono::milliseconds(2500);
    std::vector<std::string> args{"echo", "--seconds", "4"};
    if (allowed) args.push_back("--allow-loss");
    const Outcome run = RunOrvanta(args, o);
    EXPECT_EQ(run.exitCode, allowed ? 0 : 3);
    EXPECT_TRUE(OneErrorLine(run));
    const std::size_t told = run.errors.find("input lost ");
    ASSERT_NE(told, std::string::npos) << run.errors;
    // "input lost " has 11 characters, so this is the first one after it: a digit for an amount,
    // but 'n' for "input lost nothing", which the search above would also find.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(run.errors[told + 11]))) << run.errors;
    EXPECT_NE(run.errors.find(" s of audio in ", told), std::string::npos) << run.errors;
  }
}

TEST_F(EchoCommand, ADeviceThatCannotOpenOrWorkFailsAtOnce) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    Env env;
  } cases[] = {
      {"no input 5", {"--in", "5"}, {}},  // the virtual backend has device 0 only
      {"no output 5", {"--out", "5"}, {}},
      {"an output that is full", {}, {{"ORVANTA_VIRTUAL_OUTPUT", "/dev/full"}}},
  };
  // The first two cases fail on opening a device. /dev/full can be opened but refuses every write,
  // so the third fails only once there is output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"echo", "--seconds", "10"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = RunOrvanta(args, {.env = c.env});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(OneErrorLine(run));
    // Well below the 10 s asked for, so a run that carried on after the failure would be caught.
    EXPECT_LT(run.seconds, 5);
  }
}

}  // namespace
}  // namespace orvanta_test
