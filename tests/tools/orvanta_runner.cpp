/*
 * Forks a child that sets up its environment and standard streams and then becomes the program,
 * while the parent polls it every 10 ms to send signals, pause it or enforce the time limit. The
 * outcome is put together only after the child has been reaped. FileGrown supplies conditions for
 * that polling, and the byte and WAV builders make input files. The remaining helpers check what a
 * run left behind. CommandTest's folder exists only after its SetUp, so paths and folder checks
 * depend on that call.
 */
#include "orvanta_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <thread>

namespace orvanta_test {

Outcome RunOrvanta(const std::vector<std::string>& args, const RunOptions& o) {
  // Named before the fork so that both processes agree on it. The process id separates parallel
  // test programs, but runs within one process share the name and must not overlap.
  const std::string errors = ::testing::TempDir() + "orvanta-stderr-" + std::to_string(getpid());
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("ORVANTA_AUDIO", "virtual", 1);
    unsetenv("ORVANTA_VIRTUAL_INPUT");
    unsetenv("ORVANTA_VIRTUAL_OUTPUT");
    for (const auto& [name, value] : o.env) setenv(name.c_str(), value.c_str(), 1);
    const int in = open(o.stdinPath.c_str(), O_RDONLY);
    const int out = open(o.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit skips the exit handlers and stdio buffers copied from the test process. 126 means the
    // setup failed, 127 that the program could not be executed.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    if (o.fileSizeLimit) {
      const rlimit limit{o.fileSizeLimit, o.fileSizeLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(ORVANTA_TOOL)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs the null pointer to find the end of the list.
    argv.push_back(nullptr);
    execv(ORVANTA_TOOL, argv.data());
    _exit(127);
  }
  Outcome run;
  // If the fork failed, exitCode keeps its -1, which no finished run yields.
  if (pid < 0) return run;
  bool signalled = o.signal == 0;
  int pauses = o.pauseFor.count() ? 0 : 2;  // stops and continues sent
  int status = 0;
  std::optional<std::chrono::steady_clock::time_point> working;
  if (!o.started) working = start;
  // WNOHANG gives 0 while the child lives. Without WUNTRACED a stopped child counts as living too,
  // so the loop goes on and can send SIGCONT.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    const auto now = std::chrono::steady_clock::now();
    // Once the condition has held it is not asked again, so a file that later vanishes does not
    // reset the clock.
    if (!working && o.started()) working = now;
    const auto sinceWorking = working ? now - *working : std::chrono::steady_clock::duration::min();
    const auto elapsed = now - start;
    if (!signalled && working && sinceWorking >= o.signalAfter) {
      kill(pid, o.signal);
      signalled = true;
    }
    // With pauseAfter 500 ms and pauseFor 2500 ms, SIGSTOP goes out at 500 ms and SIGCONT at 3000
    // ms, both counted from `working`.
    if (pauses < 2 && working && sinceWorking >= o.pauseAfter + (pauses ? o.pauseFor : std::chrono::milliseconds(0))) {
      kill(pid, pauses ? SIGCONT : SIGSTOP);
      ++pauses;
    }
    // Counted from the start, so a `started` condition that never holds cannot hang the test.
    // SIGKILL also ends a stopped child, and the blocking wait then fills in status, giving exit
    // code 137.
    if (elapsed > o.limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "orvanta did not finish within " << o.limit.count() << " s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.errors = ReadFile(errors);
  fs::remove(errors);
  return run;
}

std::function<bool()> FileGrown(const fs::path& folder, const std::string& suffix, std::uintmax_t bytes) {
  // Captures copies, since the condition is called after the arguments may be gone. A missing
  // folder yields no entries and so false.
  return [=] {
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(folder, ignored)) {
      const std::string name = e.path().filename().string();
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          e.file_size(ignored) > bytes)
        return true;
    }
    return false;
  };
}

RunOptions StdoutTo(const std::string& path, Env env) {
  RunOptions o;
  o.env = std::move(env);
  o.stdoutPath = path;
  return o;
}

::testing::AssertionResult OneErrorLine(const Outcome& run) {
  const std::string& e = run.errors;
  // The prefix has 9 characters, so more than 10 means at least one character of text besides the
  // newline. The first newline being the last character rules out a second line.
  if (e.rfind("orvanta: ", 0) == 0 && e.size() > 10 && e.find('\n') == e.size() - 1)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "standard error is not one line: '" << e << "'";
}

std::string ReadFile(const fs::path& path) {
  // A file that doesn't exist reads as empty, so a polling condition may call this before the
  // program has created it.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

std::string Le(std::uint32_t v, int bytes) {
  std::string s;
  // Lowest byte first: Le(0x1234, 2) gives 0x34, 0x12. At most 4 bytes, as shifting a 32-bit value
  // by 32 or more is undefined.
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

std::string Wav(int rate, int channels, int bits, const std::string& data, std::int64_t declared) {
  const auto dataLength = static_cast<std::uint32_t>(declared >= 0 ? declared : static_cast<std::int64_t>(data.size()));
  const int align = channels * bits / 8;
  // 36 is what follows the RIFF size field besides the data: 4 for "WAVE", 24 for the fmt chunk
  // and 8 for the data chunk's header.
  return "RIFF" + Le(36 + dataLength, 4) + "WAVE" + "fmt " + Le(16, 4) + Le(1, 2) + Le(channels, 2) + Le(rate, 4) +
         Le(rate * align, 4) + Le(align, 2) + Le(bits, 2) + "data" + Le(dataLength, 4) + data;
}

void CommandTest::SetUp() {
  dir_ = fs::path(::testing::TempDir()) /
         ("orvanta-command-" + std::to_string(getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // An earlier run that crashed may have left a folder of the same name.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

void CommandTest::TearDown() {
  std::error_code ignored;
  // A test may have taken away rights on the folder, and without them its files could not be
  // deleted. Errors are ignored because a subclass that skips before this SetUp leaves dir_ empty.
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(dir_, ignored);
}

::testing::AssertionResult CommandTest::Holds(std::vector<std::string> names) const {
  std::vector<std::string> there;
  for (const auto& e : fs::directory_iterator(dir_)) there.push_back(e.path().filename().string());
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::sort(there.begin(), there.end());
  std::sort(names.begin(), names.end());
  if (there == names) return ::testing::AssertionSuccess();
  std::string list;
  for (const std::string& n : there) list += " " + n;
  return ::testing::AssertionFailure() << "the folder holds:" << list;
}

}  // namespace orvanta_test
