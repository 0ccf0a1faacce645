#include "diagnostics.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "messages.h"

namespace platform {
namespace {

using Sink = std::function<void(const std::string&)>;

// A device thread that fails over and over must not grow the queue without
// end while the loop is not running: past this many waiting lines, further
// ones are counted and summed up in one line.
constexpr std::size_t kMaxWaiting = 64;
constexpr UINT kReportsWaiting = WM_USER + 1;

struct State {
  std::mutex lock;
  std::shared_ptr<const Sink> sink;  // null: standard error
  std::thread::id sinkThread;
  HWND window = 0;  // on the sink's thread; kept for the life of the process
  std::deque<std::string> waiting;
  std::size_t droppedLines = 0;
};

State& Diagnostics() {
  static auto* s = new State;  // reports may come from threads that outlive main
  return *s;
}

void ToStandardError(const std::string& text) {
  std::fprintf(stderr, "orvanta: %s\n", text.c_str());
  std::fflush(stderr);
}

// On the sink's thread: takes what waits, then runs the sink without a lock.
void DeliverWaiting(const std::string* also) {
  State& d = Diagnostics();
  std::deque<std::string> lines;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard<std::mutex> g(d.lock);
    lines.swap(d.waiting);
    if (d.droppedLines) {
      lines.push_back(std::to_string(d.droppedLines) + " more reports were dropped while the message loop was not running");
      d.droppedLines = 0;
    }
    sink = d.sink;
  }
  if (also) lines.push_back(*also);
  for (const std::string& line : lines) {
    if (sink) (*sink)(line);
    else ToStandardError(line);
  }
}

// Standard error at once without a sink; with one, the report waits for the
// loop, unless `mayRunSink` and this is the sink's thread: then the caller
// hands it over (true).
bool Report(const std::string& text, bool mayRunSink) {
  State& d = Diagnostics();
  std::unique_lock<std::mutex> g(d.lock);
  if (!d.sink) {
    g.unlock();
    ToStandardError(text);
    return false;
  }
  if (mayRunSink && std::this_thread::get_id() == d.sinkThread) return true;
  if (d.waiting.size() >= kMaxWaiting) {
    ++d.droppedLines;
  } else {
    d.waiting.push_back(text);
    PostMessage(d.window, kReportsWaiting, 0, 0);
  }
  return false;
}

}  // namespace

void ReportError(const std::string& text) {
  if (Report(text, true)) DeliverWaiting(&text);
}

void PostErrorReport(const std::string& text) { Report(text, false); }

void SetErrorSink(Sink sink) {
  State& d = Diagnostics();
  DeliverWaiting(nullptr);  // to the sink they were made for
  std::lock_guard<std::mutex> g(d.lock);
  if (!sink) {
    d.sink.reset();
    return;
  }
  if (!d.window) {
    d.window = AllocateHWnd([](TMessage& m) {
      if (m.Msg == kReportsWaiting) DeliverWaiting(nullptr);
      else m.Result = DefWindowProc(0, m.Msg, m.WParam, m.LParam);
    });
  }
  d.sink = std::make_shared<const Sink>(std::move(sink));
  d.sinkThread = std::this_thread::get_id();
}

void DeliverErrorReports() { DeliverWaiting(nullptr); }

}  // namespace platform
