// The message queue as the system gives it on Windows: device threads only
// post, a loop that is not ours pumps the thread's queue, the quit message
// stays for the program's loop, and keys move between a form's buttons.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/messages.h"

// After ours: <windows.h> turns many of our names into macros.
#include <windows.h>
#undef PostMessage
#undef SendMessage
#undef GetMessage
#undef DispatchMessage

namespace p = platform;

namespace {

// A window that goes before the locals its handler uses (declare it after them).
struct ScopedWindow {
  explicit ScopedWindow(p::TWndMethod handler) : wnd(p::AllocateHWnd(std::move(handler))) {}
  ~ScopedWindow() { p::DeallocateHWnd(wnd); }
  p::HWND wnd;
};

class WindowsLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p::DiscardMessages();
    p::SetWakeHook([this] {
      ++wakes;
      hookThread = ::GetCurrentThreadId();
    });
  }
  void TearDown() override {
    p::SetWakeHook(nullptr);
    p::DiscardMessages();
  }
  // One turn of a plain system loop, as another toolkit runs it.
  static void NativeTurn() {
    ::MSG n;
    ASSERT_TRUE(::GetMessageW(&n, nullptr, 0, 0));
    ::TranslateMessage(&n);
    ::DispatchMessageW(&n);
  }

  std::atomic<int> wakes{0};
  std::atomic<DWORD> hookThread{0};
};

TEST_F(WindowsLoopTest, APostFromAnotherThreadRunsNothingOfOursThereTheHookRunsOnTheLoopsThread) {
  std::vector<p::UINT> seen;
  ScopedWindow win([&](p::TMessage& m) { seen.push_back(m.Msg); });
  std::thread([w = win.wnd] { p::PostMessage(w, WM_USER, 0, 0); }).join();
  EXPECT_EQ(wakes, 0) << "the hook ran on the posting thread";
  NativeTurn();
  EXPECT_EQ(seen, std::vector<p::UINT>{WM_USER});
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(hookThread.load(), ::GetCurrentThreadId());
  // Once until DispatchPendingMessages has run.
  std::thread([w = win.wnd] { p::PostMessage(w, WM_USER + 1, 0, 0); }).join();
  NativeTurn();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(p::DispatchPendingMessages(), 0);
  p::PostMessage(win.wnd, WM_USER + 2, 0, 0);  // on the loop's thread: at once
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(p::DispatchPendingMessages(), 1);
  EXPECT_EQ(seen, (std::vector<p::UINT>{WM_USER, WM_USER + 1, WM_USER + 2}));
}

TEST_F(WindowsLoopTest, DispatchPendingMessagesLeavesTheQuitMessageForTheProgramsLoop) {
  std::vector<p::UINT> seen;
  ScopedWindow win([&](p::TMessage& m) { seen.push_back(m.Msg); });
  p::PostMessage(win.wnd, WM_USER, 0, 0);
  p::PostQuitMessage(7);
  p::PostMessage(win.wnd, WM_USER + 1, 0, 0);
  EXPECT_EQ(p::DispatchPendingMessages(), 1);
  EXPECT_EQ(p::DispatchPendingMessages(), 0) << "nothing passes the quit message";
  EXPECT_EQ(seen, std::vector<p::UINT>{WM_USER});
  ::MSG n;
  EXPECT_EQ(::GetMessageW(&n, nullptr, 0, 0), 0) << "the program's own loop ends";
  EXPECT_EQ(n.wParam, 7u);
  EXPECT_EQ(p::DispatchPendingMessages(), 1);
  EXPECT_EQ(seen, (std::vector<p::UINT>{WM_USER, WM_USER + 1}));
}

TEST_F(WindowsLoopTest, OneCallTakesOnlyWhatWaitedSoASteadyPosterCannotHoldTheLoop) {
  int calls = 0;
  p::HWND w = 0;
  ScopedWindow win([&](p::TMessage&) {
    ++calls;
    p::PostMessage(w, WM_USER, 0, 0);  // like a device that posts again at once
  });
  w = win.wnd;
  p::PostMessage(w, WM_USER, 0, 0);
  p::PostMessage(w, WM_USER, 0, 0);
  const int wakesBefore = wakes;
  for (int round = 1; round <= 3; ++round) {
    EXPECT_EQ(p::DispatchPendingMessages(), 2);
    EXPECT_EQ(calls, 2 * round);
    EXPECT_EQ(wakes, wakesBefore + round) << "what was posted meanwhile must wake the loop again";
  }
}

TEST_F(WindowsLoopTest, FromInsideAHandlerNothingIsDispatchedHoweverTheHandlerWasReached) {
  std::vector<int> order;
  int nested = -1;
  ScopedWindow win([&](p::TMessage& m) {
    order.push_back(static_cast<int>(m.WParam));
    if (m.WParam == 1) nested = p::DispatchPendingMessages();
  });
  const std::vector<std::function<void()>> reach = {
      [&] { p::DispatchPendingMessages(); },
      [&] { p::SendMessage(win.wnd, WM_USER, 1, 0); },
      [&] { NativeTurn(); },  // a loop not of ours
  };
  for (std::size_t i = 0; i < reach.size(); ++i) {
    SCOPED_TRACE(i);
    order.clear();
    nested = -1;
    p::PostMessage(win.wnd, WM_USER, 1, 0);
    p::PostMessage(win.wnd, WM_USER, 2, 0);
    reach[i]();
    EXPECT_EQ(nested, 0);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), 1);
    p::DispatchPendingMessages();
    p::DiscardMessages();
  }
}

// The demo's form in small: a window with two buttons that take the focus.
struct Form {
  static ::LRESULT CALLBACK Proc(::HWND wnd, ::UINT msg, ::WPARAM wParam, ::LPARAM lParam) {
    if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) clicked = reinterpret_cast<::HWND>(lParam);
    return ::DefWindowProcW(wnd, msg, wParam, lParam);
  }
  Form() {
    static const ATOM registered = [] {
      WNDCLASSEXW c{};
      c.cbSize = sizeof c;
      c.lpfnWndProc = Proc;
      c.hInstance = ::GetModuleHandleW(nullptr);
      c.lpszClassName = L"OrvantaTestForm";
      return ::RegisterClassExW(&c);
    }();
    (void)registered;
    window = ::CreateWindowExW(0, L"OrvantaTestForm", L"form", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                               ::GetModuleHandleW(nullptr), nullptr);
    for (int i = 0; i < 2; ++i)
      buttons[i] = ::CreateWindowExW(0, L"BUTTON", i ? L"Close" : L"Open",
                                     WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 4 + 80 * i, 40, 75, 25,
                                     window, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ::ShowWindow(window, SW_SHOW);
  }
  ~Form() { ::DestroyWindow(window); }
  // A key pressed and let go on the control that has the focus, as the
  // system queues it.
  static void Press(::HWND to, ::WPARAM key) {
    ::PostMessageW(to, WM_KEYDOWN, key, 1);
    ::PostMessageW(to, WM_KEYUP, key, static_cast<::LPARAM>(0xC0000001u));
  }
  static inline ::HWND clicked = nullptr;
  ::HWND window = nullptr;
  ::HWND buttons[2] = {};
};

TEST_F(WindowsLoopTest, TabMovesTheFocusBetweenAFormsButtonsAndSpacePressesOne) {
  const std::vector<std::function<void()>> loops = {
      [] { p::ProcessMessages(); },
      [] { p::DispatchPendingMessages(); },
  };
  for (std::size_t i = 0; i < loops.size(); ++i) {
    SCOPED_TRACE(i);
    Form form;
    if (!form.buttons[1]) GTEST_SKIP() << "no display here: windows cannot be made";
    ::SetFocus(form.buttons[0]);
    if (::GetFocus() != form.buttons[0]) GTEST_SKIP() << "this display gives no window the focus";
    Form::Press(form.buttons[0], VK_TAB);
    loops[i]();
    EXPECT_EQ(::GetFocus(), form.buttons[1]);
    Form::clicked = nullptr;
    Form::Press(::GetFocus(), VK_SPACE);
    loops[i]();
    EXPECT_EQ(Form::clicked, form.buttons[1]);
  }
}

}  // namespace
