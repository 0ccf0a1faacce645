// The GUI thread's message queue and hidden notification windows.
//
// Threads: PostMessage and PostQuitMessage may be called from any thread.
// Everything else belongs to the GUI thread (the thread that runs the loop),
// and handlers may call any of it, including the loop calls.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

using HWND = std::uintptr_t;  // 0 is "no window"; handles are never reused
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// What a window's handler receives. Result starts at 0.
struct TMessage {
  UINT Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  LRESULT Result = 0;
};

// One entry of the queue.
struct MSG {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_USER = 0x0400;

using TWndMethod = std::function<void(TMessage&)>;

// A hidden window whose every message goes to `handler`. The messages of its
// destruction (WM_DESTROY, WM_NCDESTROY) are sent to the handler by
// DeallocateHWnd; handlers pass what they do not handle to DefWindowProc.
HWND AllocateHWnd(TWndMethod handler);
void DeallocateHWnd(HWND wnd);
bool IsWindow(HWND wnd);

// Called by DeallocateHWnd, after the window is gone, with its handle: a
// service that posts to windows drops there what it keeps for this one.
// Observers are never removed; they must not allocate or destroy windows.
void AddWindowDestroyObserver(std::function<void(HWND)> observer);

// Queues a message; thread-safe, wakes a waiting loop. Fails (false) only for
// a null window. A message whose window is gone by dispatch time is dropped.
bool PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Calls the window's handler at once; 0 for an unknown window.
LRESULT SendMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The default handling: answers 0 to everything.
LRESULT DefWindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Loop API. GetMessage waits for a message and returns false for WM_QUIT.
bool GetMessage(MSG& msg);
// Takes (remove) or looks at the next message without waiting.
bool PeekMessage(MSG& msg, bool remove);
// Hands a message to its window's handler; a message for a destroyed window
// is dropped. No lock is held while the handler runs.
LRESULT DispatchMessage(const MSG& msg);
// Posts WM_QUIT with the exit code in wParam.
void PostQuitMessage(int exitCode);
// Waits until a message is queued or the timeout (milliseconds, < 0: forever)
// passes; true when one is queued.
bool WaitMessage(int timeoutMs = -1);
// Dispatches every queued message that is not WM_QUIT; returns how many.
// Stops (and leaves WM_QUIT queued) when it meets the quit message.
int ProcessMessages();
// Number of messages queued now.
std::size_t QueuedMessageCount();

// Called, from the posting thread, after every PostMessage: the toolkit uses
// it to wake a loop that waits somewhere else (FLTK). Empty to remove.
void SetWakeHook(std::function<void()> hook);

// Drops every queued message (tests start from an empty queue).
void DiscardMessages();

// Debug builds: aborts when called on another thread than the GUI thread
// (the first thread that created a window or ran the loop). Release: nothing.
#ifdef NDEBUG
inline void AssertGuiThread() {}
#else
void AssertGuiThread();
#endif

}  // namespace platform
