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

// ---- Driving the queue from another program's event loop -----------------
// A Qt, GTK, SDL or plain poll() program keeps its own loop. It learns that
// messages are waiting in one of two ways and then, from its loop, calls
// DispatchPendingMessages:
//   - MessageQueueFd (POSIX only): a descriptor that is readable while
//     messages are waiting. Watch it for reading (QSocketNotifier, a GLib fd
//     source, poll); never read, write or close it.
//   - SetWakeHook (every platform): a hook that runs once when messages start
//     waiting, and not again until DispatchPendingMessages has run, so a hook
//     that pushes an event into a toolkit's queue (SDL_PushEvent) never floods
//     it. It runs on the posting thread (usually a device thread) under the
//     queue's lock: it may only hand a wake-up to the loop, never post or call
//     anything declared here. Empty to remove. Our FLTK loop uses it too.
// On Windows the messages travel through the thread's own message queue,
// which every toolkit's loop already pumps and wakes for by itself;
// DispatchPendingMessages is harmless there and the descriptor does not
// exist. Nothing of ours runs on a device thread there but the post itself:
// the hook runs on the GUI thread, at once for a post made on it, otherwise
// when a loop not of ours dispatches the first waiting message (and, as
// everywhere, when DispatchPendingMessages leaves messages posted meanwhile).
//
// Threads: MessageQueueFd and DispatchPendingMessages on the GUI thread only
// (debug builds assert it); the hook on any thread.

// Dispatches the messages that were queued when the call began, one at a
// time, in order, and returns how many; never waits. Messages posted while it
// runs wait for the next call (the descriptor stays readable, or the hook runs
// again), so a busy device never starves the host loop. Called from inside one
// of our handlers (for instance from a modal dialog's loop that an OnData
// handler opened) it dispatches nothing and returns 0: events never nest, and
// the descriptor stays quiet until the outer handler has returned, so such a
// loop does not spin. A quit message (PostQuitMessage) is for our own loop:
// this call takes it out and ignores it. On Windows, where the queue is the
// thread's own and every loop's, it stops at a message for no window (the
// quit message among them) and leaves it for the program's loop; keys in a
// window that holds controls go through the system's dialog handling (Tab
// moves the focus, Space presses a button), here and in DispatchMessage.
int DispatchPendingMessages();

#ifndef _WIN32
// The descriptor described above, opened on first use with close-on-exec;
// the same one on every call. -1 if the system refused one (errno says why).
int MessageQueueFd();
#endif

void SetWakeHook(std::function<void()> hook);
// ---------------------------------------------------------------------------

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
