/*
 * Reads processor time and context switches as text from /proc, keeping no state between calls. A
 * process's time comes from its own stat file in one read, while its switches are summed over its
 * task folder, thread by thread. The group query scans /proc and adds up the processes whose group
 * field matches. A file or folder that cannot be opened adds nothing.
 */
#include "process_usage.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace bench_support {

namespace {

// Fields 3.. of /proc/PID/stat, after the command's closing parenthesis.
bool StatFields(const std::string& path, long long& group, double& cpu) {
  std::ifstream stat(path);
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name may itself hold parentheses and spaces, so the last parenthesis marks its
  // end: in "7 (a) b) S 1 7" the fields resume at S, field 3, and the group is 7.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 5) group = std::atoll(field.c_str());
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return true;
}

long long TaskWakeups(const std::string& task) {
  long long n = 0;
  std::ifstream status(task + "/status");
  std::string line;
  // Each prefix must match at column 0, because the first name is also the tail of the second.
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      n += std::atoll(line.c_str() + line.find(':') + 1);
  return n;
}

// Sums the threads of `pid` whose name is not `except` (all, when null).
Usage Threads(pid_t pid, const char* except, bool cpu) {
  Usage u;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return u;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + e->d_name;
    if (except) {
      std::ifstream comm(task + "/comm");
      std::string name;
      std::getline(comm, name);
      // Linux keeps at most 15 characters of a thread's name, so a longer `except` matches none.
      if (name == except) continue;
    }
    if (cpu) {
      long long group = 0;
      double seconds = 0;
      if (StatFields(task + "/stat", group, seconds)) u.cpuSeconds += seconds;
    }
    u.wakeups += TaskWakeups(task);
  }
  closedir(dir);
  return u;
}

// Skips per-thread time: callers take it from the process's stat, which already totals its
// threads.
long long Wakeups(pid_t pid) { return Threads(pid, nullptr, false).wakeups; }

}  // namespace

Usage UsageOf(pid_t pid) {
  Usage u;
  long long group = 0;
  StatFields("/proc/" + std::to_string(pid) + "/stat", group, u.cpuSeconds);
  u.wakeups = Wakeups(pid);
  return u;
}

Usage UsageOfThreadsBut(pid_t pid, const char* except) { return Threads(pid, except, true); }

Usage UsageOfGroup(pid_t group) {
  Usage total;
  DIR* proc = opendir("/proc");
  if (!proc) return total;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    // Entries such as "self" convert to 0.
    if (pid <= 0) continue;
    long long g = 0;
    double cpu = 0;
    if (!StatFields("/proc/" + std::string(e->d_name) + "/stat", g, cpu) || g != group) continue;
    total.cpuSeconds += cpu;
    total.wakeups += Wakeups(pid);
  }
  closedir(proc);
  return total;
}

}  // namespace bench_support
