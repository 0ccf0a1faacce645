#include "console_win.h"

#include <csignal>

// After ours: <windows.h> turns many names into macros.
#include <windows.h>

namespace cli {
namespace {

// The console's code page before ours, given back at the end (it is the
// console's, shared with the shell that started us).
UINT previousCodePage = 0;

HANDLE Finished() {
  static const HANDLE finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return finished;
}

// No wait of our own: the system ends the program when its time is up.
BOOL WINAPI OnConsoleEvent(DWORD event) { return HandleConsoleEvent(event, INFINITE) ? TRUE : FALSE; }

}  // namespace

bool HandleConsoleEvent(unsigned long event, unsigned long waitMs) {
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // As the C library hands Ctrl-C to SIGINT's handler, from this thread.
      // Without a handler of the command's, SIGTERM ends the program here.
      std::raise(SIGTERM);
      ::WaitForSingleObject(Finished(), waitMs);
      return true;
    default:
      return false;
  }
}

void ConsoleCommandFinished() {
  if (previousCodePage) ::SetConsoleOutputCP(previousCodePage);
  ::SetEvent(Finished());
}

void SetUpConsole() {
  Finished();  // made now, not first on the handler's thread
  previousCodePage = ::GetConsoleOutputCP();  // 0 without a console
  if (previousCodePage) ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace cli
