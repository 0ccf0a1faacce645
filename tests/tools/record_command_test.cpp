// orvanta record, run as a user runs it, on the virtual device in real time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "orvanta_runner.h"
#include "wav_file.h"

namespace orvanta_test {
namespace {

class RecordCommand : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    input = RandomBytes(400000, 12);
    WriteFile(Path("in.raw"), input);
    options.env = {{"ORVANTA_VIRTUAL_INPUT", Path("in.raw")}};
  }
  // The WAV file's sound; fails the test when it does not read.
  std::string Sound(const fs::path& path, cli::PcmFormat* format = nullptr) {
    cli::WavData wav;
    std::string error;
    EXPECT_TRUE(cli::ReadWav(path, wav, error)) << error;
    if (format) *format = wav.format;
    return std::string(wav.bytes.begin(), wav.bytes.end());
  }
  std::string input;
  RunOptions options;
};

TEST_F(RecordCommand, WritesExactlyTheDeliveredBuffersOfTheInput) {
  struct Case {
    std::vector<std::string> args;
    cli::PcmFormat format;
    std::size_t least, most;  // whole buffers, S seconds or just over
  };
  const Case cases[] = {
      {{"--rate", "11025", "--buffers", "3", "--buffer-size", "2048", "--seconds", "2"}, {1, 11025, 8}, 22528, 22528},
      {{"--rate", "8000", "--bits", "16", "--channels", "2", "--buffer-size", "1024", "--seconds", "0.5"},
       {2, 8000, 16}, 16384, 16384},
      {{"--rate", "48000", "--channels", "6", "--bits", "24", "--buffer-size", "1800", "--seconds", "0.25"},
       {6, 48000, 24}, 216000, 216000},
      {{"--rate", "96000", "--channels", "2", "--float", "--buffer-size", "7680", "--seconds", "0.4"},
       {2, 96000, 32, true}, 307200, 307200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    std::vector<std::string> args{"record"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(Path("out.wav"));
    const Outcome run = RunOrvanta(args, options);
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.errors, "") << "nothing but errors when not on a terminal";
    cli::PcmFormat format;
    const std::string sound = Sound(Path("out.wav"), &format);
    EXPECT_EQ(format.rate, c.format.rate);
    EXPECT_EQ(format.channels, c.format.channels);
    EXPECT_EQ(format.bits, c.format.bits);
    EXPECT_EQ(format.isFloat, c.format.isFloat);
    EXPECT_GE(sound.size(), c.least);
    EXPECT_LE(sound.size(), c.most);
    EXPECT_TRUE(sound == input.substr(0, sound.size())) << "a gap or a repeat";
    EXPECT_TRUE(Holds({"in.raw", "out.wav"}));
  }
}

// Whichever signal ends it (Ctrl-C, kill, a closed terminal), the recording
// so far is a valid WAV file in place, and nothing else is left.
TEST_F(RecordCommand, EverySignalEndsItWithTheRecordingKept) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    fs::remove(Path("x.wav"));
    options.signal = signal;
    options.signalAfter = std::chrono::milliseconds(1000);
    options.started = FileGrown(dir_, ".part", 80);  // the first buffer is in: it records
    const Outcome run = RunOrvanta({"record", "--seconds", "5", Path("x.wav")}, options);
    EXPECT_EQ(run.exitCode, 128 + signal);
    EXPECT_TRUE(OneErrorLine(run));
    const std::string sound = Sound(Path("x.wav"));
    EXPECT_GT(sound.size(), 8000 * 0.9);  // a second, and the buffer then filling
    EXPECT_LT(sound.size(), 8000 * 1.6);
    EXPECT_TRUE(sound == input.substr(0, sound.size()));
    EXPECT_TRUE(Holds({"in.raw", "x.wav"}));
  }
}

// A file size limit (or a full disk) ends the recording with what was
// written before it kept as a valid file, in one line and status 1; the limit's
// signal (SIGXFSZ) must not kill it first.
TEST_F(RecordCommand, AFileSizeLimitKeepsWhatWasWritten) {
  const struct Case {
    std::vector<std::string> format;
    std::uint64_t limit;
    std::size_t frame;
  } cases[] = {
      {{"--rate", "48000", "--channels", "2", "--bits", "16"}, 256 * 1024, 4},
      {{"--rate", "8000", "--buffer-size", "1000"}, 20001, 1},  // no room left for the pad byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format[1]);
    fs::remove(Path("x.wav"));
    std::vector<std::string> args{"record"};
    args.insert(args.end(), c.format.begin(), c.format.end());
    args.insert(args.end(), {"--seconds", "600", Path("x.wav")});
    RunOptions o = options;
    o.fileSizeLimit = c.limit;
    const Outcome run = RunOrvanta(args, o);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(OneErrorLine(run));
    EXPECT_NE(run.errors.find("File too large"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("are in '" + Path("x.wav").string() + "'"), std::string::npos) << run.errors;
    const std::string sound = Sound(Path("x.wav"));
    EXPECT_LE(sound.size() + 80, c.limit);
    EXPECT_GE(sound.size() + 80 + c.frame, c.limit) << "whole frames written before the limit were cut";
    EXPECT_TRUE(sound == input.substr(0, sound.size()));
    EXPECT_TRUE(Holds({"in.raw", "x.wav"}));
  }
}

// Killed outright, a recording leaves its temporary file, playable up to the
// header's last rewrite a few seconds back.
TEST_F(RecordCommand, AKilledRecordingIsPlayableUpToTheLastRewrite) {
  options.signal = SIGKILL;
  options.signalAfter = std::chrono::milliseconds(3000);
  options.started = FileGrown(dir_, ".part", 80);  // the first buffer is in: it records
  const Outcome run = RunOrvanta({"record", "--seconds", "10", Path("x.wav")}, options);
  EXPECT_EQ(run.exitCode, 128 + SIGKILL);
  fs::path part;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().extension() == ".part") part = e.path();
  ASSERT_FALSE(part.empty()) << "nothing left behind";
  const std::string sound = Sound(part);
  EXPECT_GE(sound.size(), 8000u * 2) << "the lengths were not rewritten as it recorded";
  EXPECT_LE(sound.size(), 8000u * 4);
  EXPECT_TRUE(sound == input.substr(0, sound.size()));
}

TEST_F(RecordCommand, ATargetThatIsNotARegularFileIsRefusedBeforeRecording) {
  fs::create_directory(Path("folder"));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  for (const std::string& target : {Path("folder").string(), Path("fifo").string(), std::string("/dev/null")}) {
    SCOPED_TRACE(target);
    const Outcome run = RunOrvanta({"record", "--seconds", "10", target}, options);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(OneErrorLine(run));
    EXPECT_LT(run.seconds, 6) << "it recorded first";
  }
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null is no longer a device";
  EXPECT_TRUE(Holds({"in.raw", "folder", "fifo"}));
}

TEST_F(RecordCommand, AFailingDeviceIsOneLineAndLeavesNoFile) {
  const struct {
    const char* what;
    Env env;
    std::vector<std::string> args;
  } cases[] = {
      {"no such device", {}, {"--device", "4"}},
      {"an input that is a folder", {{"ORVANTA_VIRTUAL_INPUT", dir_.string()}}, {}},
      {"a backend that does not exist", {{"ORVANTA_AUDIO", "bogus"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"record", "--seconds", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(Path("x.wav"));
    RunOptions o = options;
    o.env.insert(o.env.end(), c.env.begin(), c.env.end());
    const Outcome run = RunOrvanta(args, o);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(OneErrorLine(run));
    EXPECT_TRUE(Holds({"in.raw"}));
  }
}

TEST_F(RecordCommand, SaysAtOnceWhenOneBufferOutlastsTheRequest) {
  // 8000 bytes a second: one buffer of 16000 bytes is 2 s, for 0.5 s asked.
  const Outcome run = RunOrvanta({"record", "--buffer-size", "16000", "--seconds", "0.5", Path("x.wav")}, options);
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_TRUE(OneErrorLine(run));
  EXPECT_NE(run.errors.find("takes 2.00 s"), std::string::npos) << run.errors;
  EXPECT_EQ(Sound(Path("x.wav")).size(), 16000u);
}

// How many stretches of `input` are missing from `sound`, which must
// otherwise be the input in order; -1 when it is not.
int Gaps(const std::string& sound, const std::string& input) {
  int gaps = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < sound.size();) {
    if (j < input.size() && sound[i] == input[j]) {
      ++i, ++j;
      continue;
    }
    const std::size_t next = input.find(sound.substr(i, 64), j);
    if (next == std::string::npos || next <= j) return -1;
    j = next;
    ++gaps;
  }
  return gaps;
}

// Stopped for longer than the device can hold (a second), the command loses
// sound; it says how much and where in one line, keeps the recording, and
// exits 3 unless told that loss is fine.
TEST_F(RecordCommand, ReportsSoundTheDeviceDropped) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "--allow-loss" : "loss not allowed");
    options.started = FileGrown(dir_, ".part", 80);  // the first buffer is in: it records
    options.pauseAfter = std::chrono::milliseconds(500);
    options.pauseFor = std::chrono::milliseconds(2500);
    std::vector<std::string> args{"record", "--seconds", "4", Path("x.wav")};
    if (allowed) args.insert(args.begin() + 1, "--allow-loss");
    const Outcome run = RunOrvanta(args, options);
    EXPECT_EQ(run.exitCode, allowed ? 0 : 3);
    EXPECT_TRUE(OneErrorLine(run));
    const std::string sound = Sound(Path("x.wav"));
    EXPECT_GE(sound.size(), 4u * 8000);
    const int gaps = Gaps(sound, input);
    EXPECT_GE(gaps, 1) << "the kept sound is not the input with stretches missing";
    const std::string told = " of audio in " + std::to_string(gaps) + (gaps == 1 ? " place;" : " places;");
    EXPECT_NE(run.errors.find(told), std::string::npos) << run.errors;
    EXPECT_TRUE(Holds({"in.raw", "x.wav"}));
  }
}

}  // namespace
}  // namespace orvanta_test
