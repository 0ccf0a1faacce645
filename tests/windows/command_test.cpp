// The orvanta command on Windows: any file name, whatever the code page, and
// a console that closes ending a recording as SIGTERM does, the take kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "command_support.h"
#include "commands.h"
#include "console_win.h"
#include "platform/utf8_win.h"
#include "wav_file.h"

// After ours: <windows.h> turns many names into macros.
#include <windows.h>

namespace fs = std::filesystem;

namespace {

// A folder of the test's own, on the virtual devices.
class WindowsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    _putenv("ORVANTA_AUDIO=virtual");
    dir = fs::current_path() / ("windows-command-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directory(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The program run as a user runs it; its exit status, or -1.
  static long Run(const std::wstring& arguments) {
    std::wstring line = L"\"" + platform::WideFromUtf8(ORVANTA_TOOL) + L"\" " + arguments;
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION child{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child))
      return -1;
    DWORD status = static_cast<DWORD>(-1);
    if (::WaitForSingleObject(child.hProcess, 60000) == WAIT_OBJECT_0) ::GetExitCodeProcess(child.hProcess, &status);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    return static_cast<long>(status);
  }

  // A recording's sound; fails the test when it does not read.
  static std::vector<char> Sound(const fs::path& file) {
    cli::WavData wav;
    std::string error;
    EXPECT_TRUE(cli::ReadWav(platform::Utf8FromWide(file.c_str()), wav, error)) << error;
    return wav.bytes;
  }

  fs::path dir;
};

TEST_F(WindowsCommand, RecordsListsAndPlaysAFileNamedOutsideTheCodePage) {
  const std::wstring name = L"\u0437\u0430\u043f\u0438\u0441\u044c-\u00e9.wav";  // "запись-é.wav"
  const fs::path file = dir / name;
  ASSERT_EQ(Run(L"record --seconds 0.5 \"" + file.wstring() + L"\""), 0);
  std::vector<std::wstring> listed;
  for (const auto& entry : fs::directory_iterator(dir)) listed.push_back(entry.path().filename().wstring());
  EXPECT_EQ(listed, std::vector<std::wstring>{name}) << "one file, of exactly that name";
  EXPECT_GE(Sound(file).size(), 2048u);
  EXPECT_EQ(Run(L"play \"" + file.wstring() + L"\""), 0);
}

// Ended from another thread while it records, as the console's handler and
// the C library's signals end it; what was recorded stays in place.
TEST_F(WindowsCommand, AClosingConsoleOrCtrlBreakEndsRecordAndKeepsTheTake) {
  struct Case {
    const char* what;
    void (*end)();
    int status;
  };
  const Case cases[] = {
      {"console closed", [] { cli::HandleConsoleEvent(CTRL_CLOSE_EVENT, 30000); }, cli::kExitSignal + SIGTERM},
      {"Ctrl-Break", [] { std::raise(SIGBREAK); }, cli::kExitSignal + SIGBREAK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir / "take.wav";
    std::atomic<bool> ended{false};
    std::thread ender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      c.end();
      ended = true;
    });
    const int status = cli::RunRecord({"--seconds", "20", platform::Utf8FromWide(file.c_str())});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool endedFirst = ended;
    cli::ConsoleCommandFinished();
    ender.join();
    EXPECT_EQ(status, c.status);
    EXPECT_GE(Sound(file).size(), 2048u) << "the take up to the ending";
    if (c.status == cli::kExitSignal + SIGTERM) {
      EXPECT_FALSE(endedFirst) << "the console's handler let the system end the program before the command was done";
    }
    fs::remove(file);
  }
}

TEST(ConsoleEvents, OnlyEndingsAreTakenCtrlCAndCtrlBreakAreLeftToTheSignals) {
  const struct {
    DWORD event;
    bool taken;
  } cases[] = {{CTRL_C_EVENT, false}, {CTRL_BREAK_EVENT, false}, {CTRL_CLOSE_EVENT, true},
               {CTRL_LOGOFF_EVENT, true}, {CTRL_SHUTDOWN_EVENT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    cli::SignalGuard guard;
    EXPECT_EQ(cli::HandleConsoleEvent(c.event, 0), c.taken);
    EXPECT_EQ(cli::SignalGuard::caught(), c.taken ? SIGTERM : 0);
  }
}

}  // namespace
