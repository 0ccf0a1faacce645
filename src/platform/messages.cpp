#include "messages.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#ifndef _WIN32
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace platform {
namespace {

// A ring of messages that grows only when full, so that a steady stream of
// posts from a device thread does not allocate.
class MessageRing {
 public:
  bool Empty() const { return count_ == 0; }
  std::size_t Size() const { return count_; }
  void Push(const MSG& m) {
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) % slots_.size()] = m;
    ++count_;
  }
  const MSG& Front() const { return slots_[head_]; }
  void Pop() {
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  void Clear() { head_ = count_ = 0; }

 private:
  void Grow() {
    std::vector<MSG> bigger(slots_.empty() ? 256 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = slots_[(head_ + i) % slots_.size()];
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<MSG> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// Everything below is guarded by lock.
struct Queue {
  std::mutex lock;
  std::condition_variable posted;
  MessageRing ring;
  std::function<void()> wakeHook;
  // A wake-up is out (the descriptor is readable, the hook has run) and no
  // dispatch has taken it up yet: further posts need not wake anyone.
  bool armed = false;
  // DispatchPendingMessages is running: posts wait for its end to wake.
  bool dispatching = false;
  int eventFd = -1;  // opened by MessageQueueFd
};

Queue& TheQueue() {
  static Queue* q = new Queue;  // outlives every static destructor
  return *q;
}

// The descriptor is an eventfd: readable while its counter is not zero.
// A write can fail only on a full counter (readable anyway), a read only on
// a zero one (quiet already).
void SignalFd(int fd) {
#ifndef _WIN32
  const std::uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) return;
#else
  (void)fd;
#endif
}

void QuietFd(int fd) {
#ifndef _WIN32
  std::uint64_t count;
  if (fd >= 0 && read(fd, &count, sizeof count) < 0) return;
#else
  (void)fd;
#endif
}

// Called with the lock held: one wake-up for messages that nobody has been
// told about yet (none while DispatchPendingMessages runs; it re-arms at its end).
void Arm(Queue& q) {
  if (q.armed || q.dispatching || q.ring.Empty()) return;
  q.armed = true;
  SignalFd(q.eventFd);
  if (q.wakeHook) q.wakeHook();
}

void Disarm(Queue& q) {
  if (!q.armed) return;
  q.armed = false;
  QuietFd(q.eventFd);
}

// After taking a message out: an empty queue needs no wake-up any more.
void DisarmIfEmpty(Queue& q) {
  if (q.ring.Empty()) Disarm(q);
}

// Windows live on the GUI thread only.
using Handler = std::shared_ptr<TWndMethod>;
std::unordered_map<HWND, Handler>& Windows() {
  static auto* w = new std::unordered_map<HWND, Handler>;
  return *w;
}
HWND nextWindow = 1;
int handlerDepth = 0;  // how many of our handlers are running on the GUI thread

std::vector<std::function<void(HWND)>>& DestroyObservers() {
  static auto* o = new std::vector<std::function<void(HWND)>>;
  return *o;
}

LRESULT CallHandler(const Handler& h, UINT msg, WPARAM wParam, LPARAM lParam) {
  struct Depth {
    Depth() { ++handlerDepth; }
    ~Depth() { --handlerDepth; }
  } inHandler;
  TMessage m{msg, wParam, lParam, 0};
  (*h)(m);
  return m.Result;
}

Handler FindWindow(HWND wnd) {
  auto it = Windows().find(wnd);
  return it == Windows().end() ? nullptr : it->second;
}

// The wake hook runs under the queue's lock so that it cannot be swapped out
// while running; it must not post.
void Push(const MSG& m) {
  Queue& q = TheQueue();
  {
    std::lock_guard<std::mutex> g(q.lock);
    q.ring.Push(m);
    Arm(q);
  }
  q.posted.notify_one();
}

}  // namespace

HWND AllocateHWnd(TWndMethod handler) {
  AssertGuiThread();
  HWND wnd = nextWindow++;
  Windows().emplace(wnd, std::make_shared<TWndMethod>(std::move(handler)));
  return wnd;
}

void DeallocateHWnd(HWND wnd) {
  AssertGuiThread();
  Handler h = FindWindow(wnd);
  if (!h) return;
  CallHandler(h, WM_DESTROY, 0, 0);
  CallHandler(h, WM_NCDESTROY, 0, 0);
  Windows().erase(wnd);
  for (const auto& observer : DestroyObservers()) observer(wnd);
}

void AddWindowDestroyObserver(std::function<void(HWND)> observer) {
  AssertGuiThread();
  DestroyObservers().push_back(std::move(observer));
}

bool IsWindow(HWND wnd) { return Windows().count(wnd) != 0; }

bool PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (wnd == 0) return false;
  Push(MSG{wnd, msg, wParam, lParam});
  return true;
}

LRESULT SendMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Handler h = FindWindow(wnd);
  return h ? CallHandler(h, msg, wParam, lParam) : 0;
}

LRESULT DefWindowProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

bool PeekMessage(MSG& msg, bool remove) {
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> g(q.lock);
  if (q.ring.Empty()) return false;
  msg = q.ring.Front();
  if (remove) {
    q.ring.Pop();
    DisarmIfEmpty(q);
  }
  return true;
}

bool WaitMessage(int timeoutMs) {
  Queue& q = TheQueue();
  std::unique_lock<std::mutex> g(q.lock);
  auto ready = [&] { return !q.ring.Empty(); };
  if (timeoutMs < 0) {
    q.posted.wait(g, ready);
    return true;
  }
  return q.posted.wait_for(g, std::chrono::milliseconds(timeoutMs), ready);
}

bool GetMessage(MSG& msg) {
  while (!PeekMessage(msg, true)) WaitMessage(-1);
  return msg.message != WM_QUIT;
}

LRESULT DispatchMessage(const MSG& msg) {
  AssertGuiThread();
  Handler h = FindWindow(msg.hwnd);
  return h ? CallHandler(h, msg.message, msg.wParam, msg.lParam) : 0;
}

void PostQuitMessage(int exitCode) {
  // The quit message belongs to no window: dispatching it does nothing.
  Push(MSG{0, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
}

int ProcessMessages() {
  Queue& q = TheQueue();
  int n = 0;
  for (;;) {
    MSG m;
    {
      std::lock_guard<std::mutex> g(q.lock);
      if (q.ring.Empty() || q.ring.Front().message == WM_QUIT) return n;
      m = q.ring.Front();
      q.ring.Pop();
      DisarmIfEmpty(q);
    }
    DispatchMessage(m);
    ++n;
  }
}

int DispatchPendingMessages() {
  AssertGuiThread();
  if (handlerDepth > 0) return 0;
  Queue& q = TheQueue();
  std::size_t pending;
  {
    std::lock_guard<std::mutex> g(q.lock);
    Disarm(q);  // taken up: quiet until the end, whatever is posted meanwhile
    q.dispatching = true;
    pending = q.ring.Size();
  }
  // Whatever way this ends (a handler may throw), what is still queued gets
  // its wake-up.
  struct Rearm {
    Queue& q;
    ~Rearm() {
      std::lock_guard<std::mutex> g(q.lock);
      q.dispatching = false;
      Arm(q);
    }
  } rearm{q};
  int n = 0;
  for (; pending > 0; --pending) {
    MSG m;
    {
      std::lock_guard<std::mutex> g(q.lock);
      if (q.ring.Empty()) break;  // a handler ran the loop itself
      m = q.ring.Front();
      q.ring.Pop();
    }
    if (m.message == WM_QUIT) continue;
    DispatchMessage(m);
    ++n;
  }
  return n;
}

#ifndef _WIN32
int MessageQueueFd() {
  AssertGuiThread();
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> g(q.lock);
  if (q.eventFd < 0) {
    q.eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (q.eventFd < 0) return -1;
    if (q.armed) SignalFd(q.eventFd);
  }
  return q.eventFd;
}
#endif

std::size_t QueuedMessageCount() {
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> g(q.lock);
  return q.ring.Size();
}

void SetWakeHook(std::function<void()> hook) {
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> g(q.lock);
  q.wakeHook = std::move(hook);
  // A new hook learns at once of messages that already wait.
  if (q.armed && q.wakeHook)
    q.wakeHook();
  else
    Arm(q);
}

void DiscardMessages() {
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> g(q.lock);
  q.ring.Clear();
  Disarm(q);
}

}  // namespace platform
