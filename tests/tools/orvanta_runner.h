// Runs the built `orvanta` program as a user does, on the virtual devices
// unless told otherwise, and gives a folder of its own to each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orvanta_test {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

struct RunOptions {
  Env env = {};                  // set after ORVANTA_AUDIO=virtual and no virtual files
  std::string stdinPath = "/dev/null";
  std::string stdoutPath = "/dev/null";
  int signal = 0;                // sent once, `signalAfter` into the run
  std::chrono::milliseconds signalAfter{0};
  // When set, "into the run" counts from when this first holds (polled every
  // 10 ms), not from the start: a program that starts slowly (under a
  // sanitizer, on a busy machine) is then signalled at the same point of its
  // work.
  std::function<bool()> started = nullptr;
  // Stopped (SIGSTOP) this long into the run, for `pauseFor`, then continued.
  std::chrono::milliseconds pauseAfter{0}, pauseFor{0};
  std::chrono::seconds limit{30};  // then the run is killed and the test fails
  std::uint64_t fileSizeLimit = 0;  // RLIMIT_FSIZE in bytes when not 0
};

struct Outcome {
  int exitCode = -1;  // 128 + the signal when a signal ended it
  std::string errors;  // standard error
  double seconds = 0;  // how long it ran
};

Outcome RunOrvanta(const std::vector<std::string>& args, const RunOptions& options = {});
// A `started` condition: some file in `folder` whose name ends in `suffix`
// holds more than `bytes` bytes.
std::function<bool()> FileGrown(const fs::path& folder, const std::string& suffix, std::uintmax_t bytes);
// Options whose standard output goes to `path`.
RunOptions StdoutTo(const std::string& path, Env env = {});

// Standard error is exactly one line "orvanta: ...".
::testing::AssertionResult OneErrorLine(const Outcome& run);

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& bytes);
std::string RandomBytes(std::size_t n, unsigned seed);
// A PCM WAV file; `declared` overrides the data chunk's length.
std::string Wav(int rate, int channels, int bits, const std::string& data, std::int64_t declared = -1);
// Little-endian bytes of v.
std::string Le(std::uint32_t v, int bytes);

// A fresh folder per test, removed afterwards.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  fs::path Path(const std::string& name) const { return dir_ / name; }
  // The folder holds exactly these names.
  ::testing::AssertionResult Holds(std::vector<std::string> names) const;

  fs::path dir_;
};

}  // namespace orvanta_test
