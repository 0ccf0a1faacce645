// A sound server that stops answering (SIGSTOP) in the middle of a run: the
// command ends by itself within its stall timeout, in one line, and record
// keeps what it recorded. The server is a private one, started for this test.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <cstdlib>
#include <functional>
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

  // Runs orvanta on the server and freezes the server once `working` holds
  // (or 1.5 s in); `frozenFor` is how long the run went on after that.
  Outcome RunFrozenWhile(const std::vector<std::string>& args, const std::function<bool()>& working,
                         double& frozenFor) {
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point frozenAt{};
    std::thread freezer([&] {
      const auto start = std::chrono::steady_clock::now();
      while (!done && !(working ? working() : std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1500)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      frozenAt = std::chrono::steady_clock::now();
      server_->Freeze();
    });
    const Outcome run =
        RunOrvanta(args, {.env = {{"ORVANTA_AUDIO", "pulse"}, {"PULSE_SERVER", server_->Address()}}});
    const auto end = std::chrono::steady_clock::now();
    done = true;
    freezer.join();
    server_->Thaw();
    frozenFor = std::chrono::duration<double>(end - frozenAt).count();
    return run;
  }

  static PrivateServer* server_;
};

PrivateServer* CommandStall::server_ = nullptr;

TEST_F(CommandStall, RecordEndsWithinTheTimeoutAndKeepsTheRecording) {
  double frozenFor = 0;
  const Outcome run = RunFrozenWhile({"record", "--stall-timeout", "2", "--rate", "11025", "--seconds", "10", Path("x.wav")},
                                     FileGrown(dir_, ".part", 80 + 11025 / 4), frozenFor);  // a quarter second is in
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(OneErrorLine(run));
  EXPECT_NE(run.errors.find("delivered nothing"), std::string::npos) << run.errors;
  EXPECT_LT(frozenFor, kStallTimeout + 2);
  cli::WavData wav;
  std::string error;
  EXPECT_TRUE(cli::ReadWav(Path("x.wav"), wav, error)) << error;
  EXPECT_GT(wav.bytes.size(), 11025u / 4) << "what came before the stall is lost";
  EXPECT_TRUE(Holds({"x.wav"}));
}

TEST_F(CommandStall, PlayAndEchoEndWithinTheTimeout) {
  WriteFile(Path("in.wav"), Wav(11025, 1, 8, RandomBytes(11025 * 10, 3)));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"play", "--stall-timeout", "2", Path("in.wav")}, {"echo", "--stall-timeout", "2", "--seconds", "10"}}) {
    SCOPED_TRACE(args[0]);
    double frozenFor = 0;
    const Outcome run = RunFrozenWhile(args, nullptr, frozenFor);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(OneErrorLine(run));
    EXPECT_LT(frozenFor, kStallTimeout + 2);
  }
}

// The command itself stopped (SIGSTOP) for 2.5 s, with no terminal: the
// server kept what came meanwhile, but of that only about a second is what
// a sound card would have kept. The rest is lost, and the run says so.
TEST_F(CommandStall, ACommandStoppedForLongerThanADeviceKeepsSaysWhatItLost) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"echo", "--seconds", "6"}, {"record", "--rate", "11025", "--seconds", "6", Path("x.wav")}}) {
    SCOPED_TRACE(args[0]);
    RunOptions options{.env = {{"ORVANTA_AUDIO", "pulse"}, {"PULSE_SERVER", server_->Address()}}};
    options.pauseAfter = std::chrono::milliseconds(1500);
    options.pauseFor = std::chrono::milliseconds(2500);
    const Outcome run = RunOrvanta(args, options);
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_TRUE(OneErrorLine(run));
    const auto at = run.errors.find("lost ");
    ASSERT_NE(at, std::string::npos) << run.errors;
    const double lost = std::atof(run.errors.c_str() + at + 5);
    EXPECT_GT(lost, 1.0) << run.errors;
    EXPECT_LT(lost, 2.0) << run.errors;
    // The output ran dry for the whole stop, though it heard so only after.
    if (args[0] == "echo") {
      const auto silence = run.errors.find(" s of silence");
      ASSERT_NE(silence, std::string::npos) << run.errors;
      EXPECT_GT(std::atof(run.errors.c_str() + run.errors.rfind('(', silence) + 1), 2.0) << run.errors;
    }
  }
}

}  // namespace
}  // namespace orvanta_test
