// A sound server that stops answering (SIGSTOP) in the middle of a run: the
// command ends by itself within its stall timeout, in one line, and record
// keeps what it recorded. The server is a private one, started for this test.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "orvanta_runner.h"
#include "wav_file.h"

namespace orvanta_test {
namespace {

class PrivateServer {
 public:
  PrivateServer() : dir_(::testing::TempDir() + "orvanta-stall-pulse-" + std::to_string(getpid())) {}
  ~PrivateServer() { Script("stop"); }

  bool Start() {
    const std::string exports = Script("start");
    const auto at = exports.find("PULSE_SERVER=");
    if (at == std::string::npos) return false;
    address_ = exports.substr(at + 13, exports.find_first_of("; \n", at) - at - 13);
    if (!address_.empty() && address_.front() == '\'') address_ = address_.substr(1, address_.size() - 2);
    std::ifstream(dir_ + "/server.pid") >> pid_;
    return pid_ > 0;
  }
  const std::string& Address() const { return address_; }
  void Freeze() { kill(pid_, SIGSTOP); }
  void Thaw() { kill(pid_, SIGCONT); }

 private:
  std::string Script(const char* verb) {
    const std::string command = "ORVANTA_PULSE_DIR='" + dir_ + "' " ORVANTA_PULSE_SCRIPT " " + verb + " 2>/dev/null";
    std::string output;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buffer[512];
      while (fgets(buffer, sizeof buffer, p)) output += buffer;
      pclose(p);
    }
    return output;
  }
  std::string dir_;
  std::string address_;
  pid_t pid_ = 0;
};

constexpr int kFreezeAfterMs = 1500;
constexpr double kStallTimeout = 2;

class CommandStall : public CommandTest {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) return;
    server_ = new PrivateServer;
    if (!server_->Start()) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no private sound server could be started";
    CommandTest::SetUp();
  }

  // Runs orvanta on the server, freezing the server 1.5 s in (a stream on a
  // server just started may take most of a second to deliver).
  Outcome RunFrozenAfterAWhile(const std::vector<std::string>& args) {
    std::thread freezer([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(kFreezeAfterMs));
      server_->Freeze();
    });
    const Outcome run =
        RunOrvanta(args, {.env = {{"ORVANTA_AUDIO", "pulse"}, {"PULSE_SERVER", server_->Address()}}});
    freezer.join();
    server_->Thaw();
    return run;
  }

  static PrivateServer* server_;
};

PrivateServer* CommandStall::server_ = nullptr;

TEST_F(CommandStall, RecordEndsWithinTheTimeoutAndKeepsTheRecording) {
  const Outcome run = RunFrozenAfterAWhile(
      {"record", "--stall-timeout", "2", "--rate", "11025", "--seconds", "10", Path("x.wav")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(OneErrorLine(run));
  EXPECT_NE(run.errors.find("delivered nothing"), std::string::npos) << run.errors;
  EXPECT_LT(run.seconds, kFreezeAfterMs / 1000.0 + kStallTimeout + 2);
  cli::WavData wav;
  std::string error;
  EXPECT_TRUE(cli::ReadWav(Path("x.wav"), wav, error)) << error;
  EXPECT_GT(wav.bytes.size(), 11025u / 4) << "what came before the stall is lost";
  EXPECT_TRUE(Holds({"x.wav"}));
}

TEST_F(CommandStall, PlayEndsWithinTheTimeout) {
  WriteFile(Path("in.wav"), Wav(11025, 1, 8, RandomBytes(11025 * 10, 3)));
  const Outcome run = RunFrozenAfterAWhile({"play", "--stall-timeout", "2", Path("in.wav")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(OneErrorLine(run));
  EXPECT_LT(run.seconds, kFreezeAfterMs / 1000.0 + kStallTimeout + 2);
}

TEST_F(CommandStall, EchoEndsWithinTheTimeout) {
  const Outcome run = RunFrozenAfterAWhile({"echo", "--stall-timeout", "2", "--seconds", "10"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(OneErrorLine(run));
  EXPECT_LT(run.seconds, kFreezeAfterMs / 1000.0 + kStallTimeout + 2);
}

}  // namespace
}  // namespace orvanta_test
