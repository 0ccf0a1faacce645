// The built `orvanta` program, run on the virtual devices in real time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// exitCode stays -1 when fork fails, and is 128 plus the signal number when a signal ended the
// program.
struct Outcome {
  int exitCode = -1;
  std::string errors;  // standard error
};

// A file that cannot be opened reads as an empty string, so a caller that needs output has to
// check for it.
std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// child process is started.
void WriteFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The fixed seed gives the same bytes on each run, and random data makes a skipped, repeated or
// shifted block show up in a comparison.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Lowest byte first, as WAV stores numbers: Le(44100, 4) gives 44 AC 00 00 in hex.
std::string Le(std::uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A PCM WAV file; `declared` overrides the data chunk's length.
std::string Wav(int rate, int channels, int bits, const std::string& data, std::int64_t declared = -1) {
  // A negative `declared` means the real size. Declaring 4000 over 1000 bytes of data makes a file
  // that ends too early.
  const auto dataLength = static_cast<std::uint32_t>(declared >= 0 ? declared : static_cast<std::int64_t>(data.size()));
  const int align = channels * bits / 8;
  // 36 is what follows the RIFF length field besides the samples: 4 for "WAVE", 24 for the fmt
  // chunk and 8 for the data chunk's header.
  return "RIFF" + Le(36 + dataLength, 4) + "WAVE" + "fmt " + Le(16, 4) + Le(1, 2) + Le(channels, 2) + Le(rate, 4) +
         Le(rate * align, 4) + Le(align, 2) + Le(bits, 2) + "data" + Le(dataLength, 4) + data;
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run side by side out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("orvanta-command-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have left its directory behind; old output in it
    // could be taken for this run's.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Path(const std::string& name) const { return dir_ / name; }

  // Runs `orvanta args...` with the virtual devices; sends SIGINT after
  // `interruptAfter` when given. A run that outlives 30 s is killed.
  Outcome Orvanta(const std::vector<std::string>& args, const Env& env,
              std::chrono::milliseconds interruptAfter = std::chrono::milliseconds(0)) const {
    const fs::path errors = Path("stderr.txt");
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("ORVANTA_AUDIO", "virtual", 1);
      // Variables inherited from the caller's shell go first, then `env` is applied, so a run sees
      // just the virtual files its test names.
      unsetenv("ORVANTA_VIRTUAL_INPUT");
      unsetenv("ORVANTA_VIRTUAL_OUTPUT");
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // With all three standard streams redirected, the program is not on a terminal, and reading
      // its input meets end of file at once.
      const int null = open("/dev/null", O_RDWR);
      dup2(err, STDERR_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDIN_FILENO);
      // The pointers refer to strings owned by `args`, which live until execv replaces the
      // process; execv needs the closing null pointer.
      std::vector<char*> argv{const_cast<char*>(ORVANTA_BINARY)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(ORVANTA_BINARY, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
      // from the test process, which exit would run and flush a second time.
      _exit(127);
    }
    Outcome run;
    // Must come before the wait loop: waitpid with -1 would wait for any child.
    if (pid < 0) return run;
    const auto start = std::chrono::steady_clock::now();
    // An interval of zero counts as already interrupted, so no SIGINT is sent.
    bool interrupted = interruptAfter.count() == 0;
    int status = 0;
    // WNOHANG makes waitpid answer 0 while the child runs, which leaves room to check both time
    // limits between polls.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (!interrupted && elapsed >= interruptAfter) {
        kill(pid, SIGINT);
        interrupted = true;
      }
      if (elapsed > std::chrono::seconds(30)) {
        kill(pid, SIGKILL);
        // Waits for the killed child, so that no zombie remains and `status` holds the signal:
        // SIGKILL is 9, giving exit code 137.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "orvanta did not finish within 30 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.errors = ReadFile(errors);
    return run;
  }

  fs::path dir_;
};

::testing::AssertionResult OneErrorLine(const Outcome& run) {
  const std::string& e = run.errors;
  // The prefix has 9 characters and the newline is one more, so a size over 10 demands some
  // message. The first newline must also be the last character, which rules out a second line.
  if (e.rfind("orvanta: ", 0) == 0 && e.size() > 10 && e.find('\n') == e.size() - 1)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "standard error is not one line: '" << e << "'";
}

::testing::AssertionResult IsPrefix(const std::string& output, const std::string& input) {
  // An empty output passes as a prefix, so the echo test checks the length separately.
  if (output.size() <= input.size() && input.compare(0, output.size(), output) == 0)
    return ::testing::AssertionSuccess();
  // When the output matches but is longer than the input, this stops at the input's size.
  std::size_t i = 0;
  while (i < output.size() && i < input.size() && output[i] == input[i]) ++i;
  return ::testing::AssertionFailure() << output.size() << " bytes played, of " << input.size()
                                       << " input bytes; they differ from byte " << i;
}

TEST_F(CommandTest, PlayPutsExactlyTheFilesSamplesOnTheDevice) {
  struct Case {
    int rate, channels, bits;
  };
  for (const Case c : {Case{11025, 1, 8}, Case{44100, 2, 16}}) {
    SCOPED_TRACE(std::to_string(c.bits) + "-bit, " + std::to_string(c.channels) + " channel(s)");
    // 0.6 s: more than one block, and a last block that is not whole.
    const std::string samples = RandomBytes(static_cast<std::size_t>(c.rate * 6 / 10) * c.channels * c.bits / 8, 1);
    WriteFile(Path("in.wav"), Wav(c.rate, c.channels, c.bits, samples));
    // Without this the second format could be judged by the first one's output.
    fs::remove(Path("out.raw"));
    const Outcome run = Orvanta({"play", Path("in.wav")}, {{"ORVANTA_VIRTUAL_OUTPUT", Path("out.raw")}});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_TRUE(ReadFile(Path("out.raw")) == samples) << "the device did not play the file's samples as they are";
  }
}

TEST_F(CommandTest, PlayOfABrokenFileFailsWithOneLine) {
  const std::string sound = RandomBytes(4000, 2);
  // The last two hold 3000 bytes, which is 1000 whole frames in either layout, so only the format
  // is left to refuse.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"corrupt", RandomBytes(3000, 3)},
      {"truncated", Wav(11025, 1, 8, sound.substr(0, 1000), 4000)},
      {"header_only", Wav(11025, 1, 8, "", 4000)},
      {"no_sound", Wav(11025, 1, 8, "")},
      {"24_bit", Wav(11025, 1, 24, sound.substr(0, 3000))},
      {"three_channels", Wav(11025, 3, 8, sound.substr(0, 3000))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("in.wav"), c.bytes);
    const Outcome run = Orvanta({"play", Path("in.wav")}, {{"ORVANTA_VIRTUAL_OUTPUT", Path("out.raw")}});
    EXPECT_NE(run.exitCode, 0);
    // Separates a refusal by the program from a crash, which Orvanta reports as 128 or more.
    EXPECT_LT(run.exitCode, 128) << "ended by a signal";
    EXPECT_TRUE(OneErrorLine(run));
    EXPECT_FALSE(fs::exists(Path("out.raw"))) << "nothing is played";
  }
  const Outcome missing = Orvanta({"play", Path("missing.wav")}, {});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(OneErrorLine(missing));
}

TEST_F(CommandTest, EchoPlaysTheInputsFirstBytesInOrder) {
  // Four seconds of 8-bit mono at 11025 Hz, so a two-second echo does not run out of input.
  const std::string input = RandomBytes(11025 * 4, 4);
  WriteFile(Path("in.raw"), input);
  const Env env{{"ORVANTA_VIRTUAL_INPUT", Path("in.raw")}, {"ORVANTA_VIRTUAL_OUTPUT", Path("out.raw")}};

  const Outcome timed = Orvanta({"echo", "--seconds", "2"}, env);
  EXPECT_EQ(timed.exitCode, 0) << timed.errors;
  EXPECT_EQ(timed.errors, "") << "nothing but errors when not on a terminal";
  std::string output = ReadFile(Path("out.raw"));
  EXPECT_GT(output.size(), 11025u) << "at least a second of echo";
  EXPECT_TRUE(IsPrefix(output, input));

  // Ctrl-C closes both devices and still succeeds.
  fs::remove(Path("out.raw"));
  // No --seconds here, so SIGINT has to end the run. A program that left the signal to its default
  // action would give 130, not 0.
  const Outcome interrupted = Orvanta({"echo"}, env, std::chrono::milliseconds(1000));
  EXPECT_EQ(interrupted.exitCode, 0) << interrupted.errors;
  output = ReadFile(Path("out.raw"));
  EXPECT_GT(output.size(), 2048u);
  EXPECT_TRUE(IsPrefix(output, input));
}

TEST_F(CommandTest, EchoOnADeviceThatCannotOpenFailsAtOnce) {
  for (const char* side : {"--in", "--out"}) {
    SCOPED_TRACE(side);
    const auto start = std::chrono::steady_clock::now();
    // The 10 seconds asked for exceed the 5 allowed below, so a program that echoed on despite the
    // failed device would be caught by the clock.
    const Outcome run = Orvanta({"echo", side, "5", "--seconds", "10"}, {});  // the virtual backend has device 0 only
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(OneErrorLine(run));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

}  // namespace
