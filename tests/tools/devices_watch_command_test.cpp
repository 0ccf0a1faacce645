// orvanta devices --watch on the shared server: the list, then a line for a
// sink loaded while it runs, and a signal ends it with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "orvanta_runner.h"

namespace orvanta_test {
namespace {

class DevicesWatchCommand : public CommandTest {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set (start one with scripts/pulse-server.sh)";
    CommandTest::SetUp();
  }
  void TearDown() override {
    if (!module_.empty()) std::system(("pactl unload-module " + module_ + " 2>/dev/null").c_str());
    CommandTest::TearDown();
  }

  // Loads a null sink; its module's number is kept for TearDown.
  bool LoadSink(const std::string& name) {
    if (FILE* p = popen(("pactl load-module module-null-sink sink_name=" + name + " 2>/dev/null").c_str(), "r")) {
      char line[64] = {};
      if (fgets(line, sizeof line, p)) module_.assign(line, std::strcspn(line, "\n"));
      pclose(p);
    }
    return !module_.empty();
  }

 private:
  std::string module_;
};

TEST_F(DevicesWatchCommand, PrintsTheListThenEachChangeUntilASignal) {
  const std::string out = Path("watch.txt");
  RunOptions options = StdoutTo(out, {{"ORVANTA_AUDIO", "pulse"}});
  bool loaded = false;
  // Once the list is out, a sink comes; the signal follows its line.
  options.started = [&] {
    const std::string text = ReadFile(out);
    if (!loaded && text.find("output devices:") != std::string::npos) loaded = LoadSink("orvanta_cmd_watch");
    return text.find("output added: orvanta_cmd_watch") != std::string::npos;
  };
  options.signal = SIGINT;
  options.limit = std::chrono::seconds(20);
  const Outcome run = RunOrvanta({"devices", "--watch"}, options);
  ASSERT_TRUE(loaded) << "pactl could not load a null sink";
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  const std::string text = ReadFile(out);
  EXPECT_NE(text.find("sound backend: pulse"), std::string::npos) << text;
  EXPECT_NE(text.find("output added: orvanta_cmd_watch"), std::string::npos) << text;
  EXPECT_NE(text.find("input added: orvanta_cmd_watch.monitor"), std::string::npos) << text;
}

TEST_F(DevicesWatchCommand, SigtermEndsItWithStatusZero) {
  const std::string out = Path("watch.txt");
  RunOptions options = StdoutTo(out, {{"ORVANTA_AUDIO", "pulse"}});
  options.started = [&] { return ReadFile(out).find("output devices:") != std::string::npos; };
  options.signal = SIGTERM;
  const Outcome run = RunOrvanta({"devices", "--watch"}, options);
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
}

}  // namespace
}  // namespace orvanta_test
