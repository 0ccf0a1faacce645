// One place where the platform and the components report a failure that no
// result can carry (a stream that died, memory that ran out). Each report is
// one line; by default it goes to standard error as "orvanta: <text>".
//
// Threads: ReportError may be called from any thread. A program's sink runs
// on the thread that set it (the GUI thread) and nowhere else: a report made
// on that thread reaches the sink at once; one made on a device thread waits
// in a short queue and is posted to the GUI thread's message queue, so the
// sink runs when the loop dispatches it, in the order the reports were made.
// No lock of ours is held while a sink runs, so it may report in turn.
#pragma once

#include <functional>
#include <string>

namespace platform {

void ReportError(const std::string& text);
// The same from code that holds a lock of its own: a sink's report always
// waits for the loop, on the GUI thread too, so the sink never runs under
// the caller's lock.
void PostErrorReport(const std::string& text);

// Tests and programs may take the lines instead; call on the GUI thread. An
// empty sink restores standard error. Reports still waiting for the loop go
// to the sink that was set when they were made, before it is replaced.
void SetErrorSink(std::function<void(const std::string&)> sink);

// GUI thread: hands the sink every report that is waiting for the loop now,
// without waiting for the loop (a program that is about to print its final
// words calls this first).
void DeliverErrorReports();

}  // namespace platform
