// Error reports made on other threads reach a program's sink on its own
// thread, through the message loop, in order and bounded.
#include "platform/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/messages.h"

namespace {

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::DiscardMessages();
    platform::SetErrorSink([this](const std::string& line) {
      lines.push_back(line);
      threads.push_back(std::this_thread::get_id());
    });
  }
  void TearDown() override {
    platform::SetErrorSink(nullptr);
    platform::DiscardMessages();
  }
  static void FromAnotherThread(int count, const std::string& prefix) {
    std::thread([&] {
      for (int i = 0; i < count; ++i) platform::ReportError(prefix + std::to_string(i));
    }).join();
  }

  std::vector<std::string> lines;
  std::vector<std::thread::id> threads;
};

TEST_F(DiagnosticsTest, ReportsFromADeviceThreadWaitForTheLoopAndRunOnTheSinksThread) {
  FromAnotherThread(3, "device ");
  EXPECT_TRUE(lines.empty()) << "the sink ran on the reporting thread";
  platform::ReportError("gui");  // the GUI thread's own report comes after those made before it
  platform::ProcessMessages();
  EXPECT_EQ(lines, (std::vector<std::string>{"device 0", "device 1", "device 2", "gui"}));
  for (const std::thread::id& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// Code that holds a lock of its own posts: the sink runs from the loop,
// on the GUI thread too, never inside the caller's lock.
TEST_F(DiagnosticsTest, APostedReportWaitsForTheLoopOnTheGuiThreadToo) {
  platform::PostErrorReport("posted");
  EXPECT_TRUE(lines.empty());
  platform::ProcessMessages();
  EXPECT_EQ(lines, (std::vector<std::string>{"posted"}));
}

TEST_F(DiagnosticsTest, ASinkThatReportsInTurnDoesNotDeadlock) {
  bool again = true;
  platform::SetErrorSink([&](const std::string& line) {
    lines.push_back(line);
    if (again) {
      again = false;
      platform::ReportError("from the sink");
    }
  });
  FromAnotherThread(1, "device ");
  platform::ProcessMessages();
  EXPECT_EQ(lines, (std::vector<std::string>{"device 0", "from the sink"}));
}

TEST_F(DiagnosticsTest, WaitingReportsGoToTheirSinkBeforeItIsReplacedAndAFloodIsSummedUp) {
  FromAnotherThread(1000, "flood ");
  platform::DiscardMessages();  // the loop lost the posts: replacing the sink still delivers
  platform::SetErrorSink([](const std::string&) {});
  ASSERT_EQ(lines.size(), 65u);
  EXPECT_EQ(lines[63], "flood 63");
  EXPECT_NE(lines[64].find("936 more reports were dropped"), std::string::npos) << lines[64];
}

}  // namespace
