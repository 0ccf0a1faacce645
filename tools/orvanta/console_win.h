// The command's console on Windows: UTF-8 text on it, and its close, a
// logoff or a shutdown ending a command as SIGTERM does elsewhere (record
// keeps its take). Ctrl-C and Ctrl-Break arrive as SIGINT and SIGBREAK.
#pragma once

namespace cli {

// At the start of the program, before any command runs.
void SetUpConsole();
// The command has returned: the program may end now.
void ConsoleCommandFinished();
// What the console's handler does with `event` (a CTRL_*_EVENT): for an
// ending, raises SIGTERM and waits, up to `waitMs`, for the command to
// finish, since the system ends the process as soon as the handler returns.
// False for what it leaves to the others (Ctrl-C, Ctrl-Break).
bool HandleConsoleEvent(unsigned long event, unsigned long waitMs);

}  // namespace cli
