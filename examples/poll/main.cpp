// Orvanta in a program with a plain poll() loop and no toolkit: the queue's
// descriptor sits beside the program's own descriptors (here only a timer),
// and DispatchPendingMessages runs when it is readable.
//
// --own-loop records through Orvanta's own loop (WaitMessage and
// ProcessMessages) instead, for comparison in benchmarks.
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "recorder.h"

namespace {

using Clock = std::chrono::steady_clock;

bool TakeFlag(int& argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) {
      for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      return true;
    }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool ownLoop = TakeFlag(argc, argv, "--own-loop");
  example::Options options;
  if (!example::ParseOptions(argc, argv, options)) return 2;

  const int fd = platform::MessageQueueFd();
  if (fd < 0) return std::perror("orvanta message queue"), 1;
  bool running = true;
  example::Recorder recorder(options, [&running] { running = false; });
  if (!recorder.Start()) return recorder.Finish();

  const auto period = std::chrono::milliseconds(options.reopenMs);
  auto nextReopen = Clock::now() + period;
  while (running) {
    int timeout = -1;
    if (options.reopenMs > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextReopen - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(left, 0));
    }
    if (ownLoop) {
      platform::WaitMessage(timeout);
      platform::ProcessMessages();
    } else {
      // The lines that drive Orvanta from a poll() loop.
      pollfd watched{fd, POLLIN, 0};
      if (poll(&watched, 1, timeout) < 0 && errno != EINTR) return std::perror("poll"), 1;
      if (watched.revents & POLLIN) platform::DispatchPendingMessages();
    }
    if (options.reopenMs > 0 && Clock::now() >= nextReopen) {
      recorder.Reopen();
      nextReopen += period;
    }
  }
  return recorder.Finish();
}
