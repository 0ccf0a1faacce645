// The message queue on Windows is the system's own: hidden windows are
// message-only windows of the GUI thread, posts are PostMessageW, and the
// loop calls are the user32 ones.
#include "messages.h"

// After ours: <windows.h> turns many of our names into macros.
#include <windows.h>
#undef PostMessage
#undef SendMessage
#undef DefWindowProc
#undef GetMessage
#undef PeekMessage
#undef DispatchMessage

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

const ::HWND kMessageOnlyParent = HWND_MESSAGE;
const wchar_t kClassName[] = L"OrvantaNotificationWindow";

}  // namespace

namespace platform {
namespace {

::HWND Native(HWND wnd) { return reinterpret_cast<::HWND>(wnd); }

// The wake hook may be set from any thread, but it runs on the GUI thread
// only: a device thread does nothing but post (the system's queue wakes a
// loop that waits on it by itself), so no lock of ours and no user code ever
// runs there. The lock guards the hook's storage, never its call.
std::mutex& HookLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<void()>& WakeHook() {
  static auto* h = new std::function<void()>;
  return *h;
}
std::vector<std::function<void(HWND)>>& DestroyObservers() {
  static auto* o = new std::vector<std::function<void(HWND)>>;
  return *o;
}

// The thread that owns the windows and runs the loop; the quit message goes
// to its queue whichever thread posts it.
std::atomic<DWORD> guiThread{0};
void NoteGuiThread() {
  DWORD none = 0;
  guiThread.compare_exchange_strong(none, ::GetCurrentThreadId());
}
bool OnGuiThread() { return guiThread.load() == ::GetCurrentThreadId(); }

// Handlers and dispatches of ours under way (GUI thread only): events do not
// nest, and a message that reaches a handler while none is under way was
// dispatched by a loop that is not ours.
int dispatchDepth = 0;
struct Nested {
  Nested() { ++dispatchDepth; }
  ~Nested() { --dispatchDepth; }
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;
};

// The hook runs once when messages start waiting, and again only after
// DispatchPendingMessages has run. GUI thread only.
std::atomic<bool> hookArmed{true};
void CallWakeHook() {
  if (!hookArmed.load()) return;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> g(HookLock());
    hook = WakeHook();
  }
  if (!hook) return;
  hookArmed = false;
  hook();
}

// A posted message (ours or the program's) waits in this thread's queue.
bool PostedMessageWaits() {
  ::MSG n;
  return ::PeekMessageW(&n, nullptr, 0, 0, PM_NOREMOVE | PM_QS_POSTMESSAGE) != 0;
}

// The handler lives in the window's user data from just after creation until
// WM_NCDESTROY, so the messages of creation go to the default procedure. Each
// call holds its own reference: a handler may destroy its own window.
using Handler = std::shared_ptr<TWndMethod>;

::LRESULT CALLBACK HandlerProc(::HWND wnd, ::UINT msg, ::WPARAM wParam, ::LPARAM lParam) {
  auto* slot = reinterpret_cast<Handler*>(::GetWindowLongPtrW(wnd, GWLP_USERDATA));
  if (!slot) return ::DefWindowProcW(wnd, msg, wParam, lParam);
  const Handler handler = *slot;
  if (msg == WM_NCDESTROY) {
    ::SetWindowLongPtrW(wnd, GWLP_USERDATA, 0);
    delete slot;
  }
  // A loop that is not ours dispatched it: that loop hears of our messages
  // through the hook here, on its own thread.
  if (dispatchDepth == 0 && msg != WM_DESTROY && msg != WM_NCDESTROY) CallWakeHook();
  TMessage m{msg, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam), 0};
  Nested nested;
  (*handler)(m);
  return static_cast<::LRESULT>(m.Result);
}

ATOM RegisterHandlerClass() {
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.lpfnWndProc = HandlerProc;
  c.hInstance = ::GetModuleHandleW(nullptr);
  c.lpszClassName = kClassName;
  return ::RegisterClassExW(&c);
}

MSG FromNative(const ::MSG& n) {
  return MSG{reinterpret_cast<HWND>(n.hwnd), n.message, static_cast<WPARAM>(n.wParam),
             static_cast<LPARAM>(n.lParam)};
}

}  // namespace

HWND AllocateHWnd(TWndMethod handler) {
  AssertGuiThread();
  NoteGuiThread();
  static const ATOM registered = RegisterHandlerClass();
  if (!registered) return 0;
  ::HWND wnd = ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, kMessageOnlyParent, nullptr,
                                 ::GetModuleHandleW(nullptr), nullptr);
  if (!wnd) return 0;
  ::SetWindowLongPtrW(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new Handler(std::make_shared<TWndMethod>(std::move(handler)))));
  return reinterpret_cast<HWND>(wnd);
}

void DeallocateHWnd(HWND wnd) {
  AssertGuiThread();
  if (!wnd || !::IsWindow(Native(wnd))) return;
  ::DestroyWindow(Native(wnd));
  for (const auto& observer : DestroyObservers()) observer(wnd);
}

void AddWindowDestroyObserver(std::function<void(HWND)> observer) {
  AssertGuiThread();
  DestroyObservers().push_back(std::move(observer));
}

bool IsWindow(HWND wnd) { return wnd && ::IsWindow(Native(wnd)); }

bool PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // A null window would post to the calling thread, which is not ours.
  if (wnd == 0 || !::PostMessageW(Native(wnd), msg, wParam, lParam)) return false;
  // Another thread's post has woken a waiting loop by itself.
  if (OnGuiThread()) CallWakeHook();
  return true;
}

LRESULT SendMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!IsWindow(wnd)) return 0;
  Nested nested;
  return static_cast<LRESULT>(::SendMessageW(Native(wnd), msg, wParam, lParam));
}

LRESULT DefWindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return static_cast<LRESULT>(::DefWindowProcW(Native(wnd), msg, wParam, lParam));
}

bool PeekMessage(MSG& msg, bool remove) {
  NoteGuiThread();
  ::MSG n;
  if (!::PeekMessageW(&n, nullptr, 0, 0, remove ? PM_REMOVE : PM_NOREMOVE)) return false;
  msg = FromNative(n);
  return true;
}

bool WaitMessage(int timeoutMs) {
  NoteGuiThread();
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs);
  MSG m;
  for (;;) {
    if (PeekMessage(m, false)) return true;
    DWORD wait = INFINITE;
    if (timeoutMs >= 0) {
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) return false;
      wait = static_cast<DWORD>(deadline - now);
    }
    // Also wakes for messages that were queued before the call.
    ::MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

bool GetMessage(MSG& msg) {
  NoteGuiThread();
  ::MSG n{};
  const BOOL got = ::GetMessageW(&n, nullptr, 0, 0);
  msg = FromNative(n);
  if (got == -1) msg.message = WM_QUIT;  // a broken queue ends the loop
  return got > 0;
}

LRESULT DispatchMessage(const MSG& msg) {
  AssertGuiThread();
  if (msg.hwnd == 0 || !IsWindow(msg.hwnd)) return 0;
  ::MSG n{};
  n.hwnd = Native(msg.hwnd);
  n.message = msg.message;
  n.wParam = msg.wParam;
  n.lParam = msg.lParam;
  n.time = static_cast<DWORD>(::GetMessageTime());
  Nested nested;
  // Keys in a window that holds controls move the focus (Tab, arrows) and
  // press buttons as in a dialog; the dialog manager dispatches them itself.
  if (n.message >= WM_KEYFIRST && n.message <= WM_KEYLAST) {
    const ::HWND root = ::GetAncestor(n.hwnd, GA_ROOT);
    if (root && (root != n.hwnd || ::GetWindow(root, GW_CHILD)) && ::IsDialogMessageW(root, &n)) return 0;
  }
  ::TranslateMessage(&n);  // keys of the form's controls become characters
  return static_cast<LRESULT>(::DispatchMessageW(&n));
}

void PostQuitMessage(int exitCode) {
  // A thread message, not the system's quit flag: it keeps its place among
  // the posted messages, as it does on the other platforms.
  DWORD thread = guiThread.load();
  if (!thread) thread = ::GetCurrentThreadId();
  if (::PostThreadMessageW(thread, WM_QUIT, static_cast<::WPARAM>(exitCode), 0) && OnGuiThread()) CallWakeHook();
}

int ProcessMessages() {
  int n = 0;
  MSG m;
  while (PeekMessage(m, false) && m.message != WM_QUIT) {
    if (!PeekMessage(m, true)) break;
    DispatchMessage(m);
    ++n;
  }
  return n;
}

std::size_t QueuedMessageCount() {
  // The system does not count its queue; at least one is all it can tell.
  MSG m;
  return PeekMessage(m, false) ? 1 : 0;
}

int DispatchPendingMessages() {
  AssertGuiThread();
  NoteGuiThread();
  // Never from inside one of our handlers: events do not nest.
  if (dispatchDepth > 0) return 0;
  // Those queued when the call began: a mark goes in behind them, and what is
  // posted meanwhile comes after it and waits for the next call.
  static const UINT mark = ::RegisterWindowMessageW(L"OrvantaDispatchMark");
  hookArmed = false;  // what this call takes needs no wake-up
  ::PostThreadMessageW(::GetCurrentThreadId(), mark, 0, 0);
  int n = 0;
  bool reachedMark = false;
  {
    struct Finish {
      // Whatever ends the call (a handler may throw), no mark stays behind.
      ~Finish() {
        hookArmed = true;
        ::MSG left;
        while (::PeekMessageW(&left, reinterpret_cast<::HWND>(static_cast<INT_PTR>(-1)), mark, mark, PM_REMOVE)) {
        }
      }
    } finish;
    ::MSG m;
    while (::PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE)) {
      // A message for no window (the quit message among them) is the thread's
      // own: it stays for the program's loop, as the system's loops expect.
      if (m.hwnd == nullptr && m.message != mark) break;
      if (!::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) break;
      if (m.hwnd == nullptr) {
        reachedMark = m.message == mark;
        // One posted between the two looks goes back (behind what came since).
        if (!reachedMark) ::PostThreadMessageW(::GetCurrentThreadId(), m.message, m.wParam, m.lParam);
        break;
      }
      DispatchMessage(FromNative(m));
      ++n;
    }
  }
  // Posted while it ran: the loop hears of it at once, as on the other platforms.
  if (reachedMark && PostedMessageWaits()) CallWakeHook();
  return n;
}

void SetWakeHook(std::function<void()> hook) {
  {
    std::lock_guard<std::mutex> g(HookLock());
    WakeHook() = std::move(hook);
  }
  hookArmed = true;
  // Set on the GUI thread while messages wait, it hears of them at once.
  if (OnGuiThread() && PostedMessageWaits()) CallWakeHook();
}

void DiscardMessages() {
  ::MSG n;
  while (::PeekMessageW(&n, nullptr, 0, 0, PM_REMOVE)) {
  }
}

}  // namespace platform
