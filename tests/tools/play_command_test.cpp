// orvanta play, run as a user runs it, on the virtual output in real time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "orvanta_runner.h"

namespace orvanta_test {
namespace {

class PlayCommand : public CommandTest {
 protected:
  RunOptions ToOutput() { return {.env = {{"ORVANTA_VIRTUAL_OUTPUT", Path("out.raw")}}}; }
};

TEST_F(PlayCommand, PutsExactlyTheFilesSamplesOnTheDevice) {
  struct Case {
    int rate, channels, bits;
  };
  for (const Case c : {Case{11025, 1, 8}, Case{44100, 2, 16}, Case{48000, 6, 24}, Case{22050, 1, 24}}) {
    SCOPED_TRACE(std::to_string(c.bits) + "-bit, " + std::to_string(c.channels) + " channel(s)");
    // 0.6 s: more than one block, and a last block that is not whole.
    const std::string samples = RandomBytes(static_cast<std::size_t>(c.rate * 6 / 10) * c.channels * c.bits / 8, 1);
    WriteFile(Path("in.wav"), Wav(c.rate, c.channels, c.bits, samples));
    fs::remove(Path("out.raw"));
    const Outcome run = RunOrvanta({"play", Path("in.wav")}, ToOutput());
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_TRUE(ReadFile(Path("out.raw")) == samples) << "the device did not play the file's samples as they are";
  }
}

// A pipe (cat ok.wav | orvanta play /dev/stdin, or '-'), a FIFO, and a
// stream whose writer left the length unknown all play exactly.
TEST_F(PlayCommand, PipesAndFifosPlayExactly) {
  const std::string samples = RandomBytes(8000, 2);
  WriteFile(Path("ok.wav"), Wav(11025, 1, 8, samples));
  WriteFile(Path("streamed.wav"), Wav(11025, 1, 8, samples, 0xFFFFFFFF));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  struct Case {
    const char* what;
    std::string source;    // what a writer pours into the FIFO
    std::string argument;  // what play is given
    bool viaStdin;
  };
  const Case cases[] = {
      {"/dev/stdin", "ok.wav", "/dev/stdin", true},
      {"-", "ok.wav", "-", true},
      {"a FIFO", "ok.wav", Path("fifo"), false},
      {"unknown length", "streamed.wav", "-", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Path("out.raw"));
    // The writer holds the FIFO; play's standard input is the FIFO or nothing.
    std::thread writer([&] {
      const int fd = open(Path("fifo").c_str(), O_WRONLY);
      const std::string bytes = ReadFile(Path(c.source));
      for (std::size_t at = 0; at < bytes.size(); at += 1000)
        if (write(fd, bytes.data() + at, std::min<std::size_t>(1000, bytes.size() - at)) < 0) break;
      close(fd);
    });
    RunOptions o = ToOutput();
    if (c.viaStdin) o.stdinPath = Path("fifo");
    const Outcome run = RunOrvanta({"play", c.argument}, o);
    writer.join();
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_TRUE(ReadFile(Path("out.raw")) == samples) << ReadFile(Path("out.raw")).size() << " bytes played";
  }
}

// A pipe that keeps the output waiting makes it run dry: told in one line
// at the end, the status still 0, the sound still whole.
TEST_F(PlayCommand, AnOutputThatRanDryIsToldInOneLine) {
  const std::string samples = RandomBytes(11025, 6);
  const std::string file = Wav(11025, 1, 8, samples);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  std::thread writer([&] {
    const int fd = open(Path("fifo").c_str(), O_WRONLY);
    const auto put = [&](std::size_t from, std::size_t to) {
      return write(fd, file.data() + from, to - from) == static_cast<ssize_t>(to - from);
    };
    const std::size_t first = 44 + 4000;  // a block and a bit, then a wait that outlasts it
    if (put(0, first)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      put(first, file.size());
    }
    close(fd);
  });
  RunOptions o = ToOutput();
  o.stdinPath = Path("fifo");
  const Outcome run = RunOrvanta({"play", "-"}, o);
  writer.join();
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_TRUE(OneErrorLine(run));
  EXPECT_NE(run.errors.find("ran dry once"), std::string::npos) << run.errors;
  EXPECT_TRUE(ReadFile(Path("out.raw")) == samples);
}

TEST_F(PlayCommand, ABrokenFileFailsWithOneLineAndPlaysNothing) {
  const std::string sound = RandomBytes(4000, 2);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"corrupt", RandomBytes(3000, 3)},
      {"truncated", Wav(11025, 1, 8, sound.substr(0, 1000), 4000)},
      {"header_only", Wav(11025, 1, 8, "", 4000)},
      {"no_sound", Wav(11025, 1, 8, "")},
      {"nine_channels", Wav(11025, 9, 16, sound.substr(0, 2880))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("in.wav"), c.bytes);
    const Outcome run = RunOrvanta({"play", Path("in.wav")}, ToOutput());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(OneErrorLine(run));
    EXPECT_FALSE(fs::exists(Path("out.raw"))) << "something was played";
  }
  for (const std::string& path : {Path("missing.wav").string(), dir_.string()}) {
    const Outcome run = RunOrvanta({"play", path}, ToOutput());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(OneErrorLine(run));
  }
}

TEST_F(PlayCommand, AnOutputThatRefusesTheSoundFails) {
  WriteFile(Path("in.wav"), Wav(11025, 1, 8, RandomBytes(11025, 4)));
  const Outcome run = RunOrvanta({"play", Path("in.wav")}, {.env = {{"ORVANTA_VIRTUAL_OUTPUT", "/dev/full"}}});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(OneErrorLine(run));
  EXPECT_NE(run.errors.find("No space left"), std::string::npos) << run.errors;
}

TEST_F(PlayCommand, ASignalStopsItAndClosesTheDevice) {
  const std::string samples = RandomBytes(11025 * 10, 5);
  WriteFile(Path("in.wav"), Wav(11025, 1, 8, samples));
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    fs::remove(Path("out.raw"));
    RunOptions o = ToOutput();
    o.signal = signal;
    o.signalAfter = std::chrono::milliseconds(700);
    o.started = FileGrown(dir_, "out.raw", 0);  // it plays
    const Outcome run = RunOrvanta({"play", Path("in.wav")}, o);
    EXPECT_EQ(run.exitCode, 128 + signal);
    EXPECT_EQ(run.errors, "");
    const std::string played = ReadFile(Path("out.raw"));
    EXPECT_GE(played.size(), 11025u / 4) << "not a block played";
    EXPECT_LT(played.size(), samples.size() / 2);
    EXPECT_TRUE(played == samples.substr(0, played.size()));
  }
}

// An input that never comes (a terminal, a pipe whose writer waits) must not
// hold up a signal.
TEST_F(PlayCommand, ASignalStopsAWaitForTheInput) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  std::thread holder([&] {
    const int fd = open(Path("fifo").c_str(), O_WRONLY);  // writes nothing until the run is over
    std::this_thread::sleep_for(std::chrono::seconds(3));
    close(fd);
  });
  RunOptions o = ToOutput();
  o.stdinPath = Path("fifo");
  o.signal = SIGINT;
  o.signalAfter = std::chrono::milliseconds(500);
  const Outcome run = RunOrvanta({"play", "-"}, o);
  holder.join();
  EXPECT_EQ(run.exitCode, 130) << run.errors;
  EXPECT_LT(run.seconds, 2);
}

}  // namespace
}  // namespace orvanta_test
