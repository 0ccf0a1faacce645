// Processor time and wake-ups of running processes, from /proc: what a
// benchmark reads before and after a measured span.
#pragma once

#include <sys/types.h>

namespace bench_support {

struct Usage {
  double cpuSeconds = 0;      // user + system, all threads
  long long wakeups = 0;      // context switches of all threads
};

// One process, all its threads.
Usage UsageOf(pid_t pid);
// One process, all its threads but those named `except`.
Usage UsageOfThreadsBut(pid_t pid, const char* except);
// Every process of a process group (a pipeline started in a group of its own).
Usage UsageOfGroup(pid_t group);

inline Usage operator-(const Usage& a, const Usage& b) {
  return {a.cpuSeconds - b.cpuSeconds, a.wakeups - b.wakeups};
}

}  // namespace bench_support
