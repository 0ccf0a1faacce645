// The record command, run as a user runs it, on the virtual device in real time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "wav_file.h"

namespace {

namespace fs = std::filesystem;

struct Result {
  int exitCode;
  std::string err;
};

// Runs `orvanta <args>` with the given environment prefix; stderr is kept.
Result Orvanta(const std::string& env, const std::string& args) {
  const std::string errFile = ::testing::TempDir() + "orvanta-err-" + std::to_string(getpid());
  const std::string cmd = "env " + env + " " ORVANTA_TOOL " " + args + " 2>" + errFile + " >/dev/null";
  const int status = std::system(cmd.c_str());
  std::ifstream f(errFile);
  Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
           {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()}};
  fs::remove(errFile);
  return r;
}

int Lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

class RecordCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / ("orvanta-record-" + std::to_string(getpid()));
    fs::create_directories(dir);
    input.resize(40000);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>((i * 13 + i / 256) & 0xFF);
    std::ofstream(dir / "in.raw", std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
    env = "ORVANTA_AUDIO=virtual ORVANTA_VIRTUAL_INPUT=" + (dir / "in.raw").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  bool NothingBut(const std::vector<std::string>& names) {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(dir)) {
      ++n;
      if (std::find(names.begin(), names.end(), e.path().filename().string()) == names.end()) return false;
    }
    return n == names.size();
  }
  fs::path dir;
  std::vector<char> input;
  std::string env;
};

TEST_F(RecordCommand, WritesExactlyTheDeliveredBuffersOfTheInput) {
  const fs::path out = dir / "out.wav";
  const Result r = Orvanta(env, "record --rate 11025 --bits 8 --channels 1 --buffers 3 --buffer-size 2048 "
                                "--seconds 2 " + out.string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  cli::WavData wav;
  std::string error;
  ASSERT_TRUE(cli::ReadWav(out.string(), wav, error)) << error;
  EXPECT_EQ(wav.format.channels, 1);
  EXPECT_EQ(wav.format.rate, 11025);
  EXPECT_EQ(wav.format.bits, 8);
  EXPECT_EQ(wav.bytes.size() % 2048, 0u);
  EXPECT_GE(wav.bytes.size(), 22050u);
  EXPECT_LT(wav.bytes.size(), 22050u + 2048);
  EXPECT_TRUE(std::equal(wav.bytes.begin(), wav.bytes.end(), input.begin())) << "a gap or a repeat";
  EXPECT_TRUE(NothingBut({"in.raw", "out.wav"}));
}

TEST_F(RecordCommand, SixteenBitStereoKeepsItsFormat) {
  const fs::path out = dir / "s.wav";
  const Result r = Orvanta(env, "record --rate 8000 --bits 16 --channels 2 --buffer-size 1024 --seconds 0.5 " +
                                    out.string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  cli::WavData wav;
  std::string error;
  ASSERT_TRUE(cli::ReadWav(out.string(), wav, error)) << error;
  EXPECT_EQ(wav.format.channels, 2);
  EXPECT_EQ(wav.format.bits, 16);
  EXPECT_EQ(wav.bytes.size(), 16384u);  // 16000 bytes due, whole buffers of 1024
  EXPECT_TRUE(std::equal(wav.bytes.begin(), wav.bytes.end(), input.begin()));
}

TEST_F(RecordCommand, BadInputGivesOneLineAndLeavesNoFile) {
  struct Case {
    const char* what;
    std::string args;
  };
  const std::string out = (dir / "x.wav").string();
  const std::vector<Case> cases = {
      {"no seconds", "record " + out},
      {"no file", "record --seconds 1"},
      {"rate 0", "record --rate 0 --seconds 1 " + out},
      {"bits 12", "record --bits 12 --seconds 1 " + out},
      {"channels 3", "record --channels 3 --seconds 1 " + out},
      {"ten buffers", "record --buffers 10 --seconds 1 " + out},
      {"buffer of 15 bytes", "record --buffer-size 15 --seconds 1 " + out},
      {"half a frame", "record --bits 16 --buffer-size 1001 --seconds 1 " + out},
      {"negative seconds", "record --seconds -1 " + out},
      {"device 10", "record --device 10 --seconds 1 " + out},
      {"unknown option", "record --speed 2 --seconds 1 " + out},
      {"missing device", "record --device 4 --seconds 1 " + out},
      {"unwritable file", "record --seconds 1 " + (dir / "no" / "such" / "x.wav").string()},
  };
  for (const Case& c : cases) {
    const Result r = Orvanta(env, c.args);
    EXPECT_NE(r.exitCode, 0) << c.what;
    EXPECT_EQ(Lines(r.err), 1) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.rfind("orvanta: ", 0), 0u) << c.what << ": " << r.err;
    EXPECT_TRUE(NothingBut({"in.raw"})) << c.what;
  }
}

}  // namespace
