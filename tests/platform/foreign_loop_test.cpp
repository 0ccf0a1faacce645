// The queue driven from a loop that is not ours: the descriptor, the wake
// hook and DispatchPendingMessages, as a Qt, GTK, SDL or poll() program uses them.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/messages.h"

using namespace platform;

namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// A window that goes before the locals its handler uses (declare it after them).
struct ScopedWindow {
  explicit ScopedWindow(TWndMethod handler) : wnd(AllocateHWnd(std::move(handler))) {}
  ~ScopedWindow() { DeallocateHWnd(wnd); }
  HWND wnd;
};

class ForeignLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DiscardMessages();
    fd = MessageQueueFd();
    ASSERT_GE(fd, 0);
    SetWakeHook([this] { ++wakes; });
  }
  void TearDown() override {
    SetWakeHook(nullptr);
    DiscardMessages();
  }

  int fd = -1;
  std::atomic<int> wakes{0};
};

TEST_F(ForeignLoopTest, DescriptorIsReadableExactlyWhileMessagesWaitWhoeverTakesThem) {
  std::vector<UINT> seen;
  ScopedWindow win([&](TMessage& m) { seen.push_back(m.Msg); });
  const HWND w = win.wnd;
  EXPECT_EQ(MessageQueueFd(), fd);
  EXPECT_FALSE(Readable(fd));
  EXPECT_EQ(DispatchPendingMessages(), 0);

  // Each way of emptying the queue leaves the descriptor quiet.
  const std::vector<std::function<void()>> drains = {
      [] { EXPECT_EQ(DispatchPendingMessages(), 2); },
      [] { EXPECT_EQ(ProcessMessages(), 2); },
      [] {
        MSG m;
        while (PeekMessage(m, true)) DispatchMessage(m);
      },
      [] { DiscardMessages(); },
  };
  for (std::size_t i = 0; i < drains.size(); ++i) {
    SCOPED_TRACE(i);
    PostMessage(w, WM_USER, 0, 0);
    PostMessage(w, WM_USER + 1, 0, 0);
    EXPECT_TRUE(Readable(fd));
    drains[i]();
    EXPECT_FALSE(Readable(fd));
  }
  EXPECT_EQ(seen, (std::vector<UINT>{WM_USER, WM_USER + 1, WM_USER, WM_USER + 1, WM_USER, WM_USER + 1}));
  EXPECT_EQ(wakes, 4);
}

TEST_F(ForeignLoopTest, OneCallTakesOnlyWhatWaitedSoASteadyPosterCannotHoldTheLoop) {
  int calls = 0;
  HWND w = 0;
  ScopedWindow win([&](TMessage&) {
    ++calls;
    PostMessage(w, WM_USER, 0, 0);  // like a device that posts again at once
  });
  w = win.wnd;
  PostMessage(w, WM_USER, 0, 0);
  PostMessage(w, WM_USER, 0, 0);
  for (int round = 1; round <= 3; ++round) {
    EXPECT_EQ(DispatchPendingMessages(), 2);
    EXPECT_EQ(calls, 2 * round);
    EXPECT_TRUE(Readable(fd)) << "what was posted meanwhile must wake the loop again";
    EXPECT_EQ(wakes, 1 + round);
  }
}

TEST_F(ForeignLoopTest, FromInsideAHandlerNothingIsDispatchedAndTheLoopStaysQuietUntilItReturns) {
  std::vector<int> order;
  int nestedResult = -1;
  bool readableInside = true;
  HWND w = 0;
  ScopedWindow win([&](TMessage& m) {
    order.push_back(static_cast<int>(m.WParam));
    if (m.WParam != 1) return;
    // A modal dialog's loop inside a handler: the descriptor must not fire
    // (or that loop would spin) and nothing may be dispatched under us.
    PostMessage(w, WM_USER, 3, 0);
    readableInside = Readable(fd);
    nestedResult = DispatchPendingMessages();
  });
  w = win.wnd;
  PostMessage(w, WM_USER, 1, 0);
  PostMessage(w, WM_USER, 2, 0);
  const int wakesBefore = wakes;
  EXPECT_EQ(DispatchPendingMessages(), 2);
  EXPECT_EQ(nestedResult, 0);
  EXPECT_FALSE(readableInside);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(Readable(fd));
  EXPECT_EQ(wakes, wakesBefore + 1);
  EXPECT_EQ(DispatchPendingMessages(), 1);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // The same from a message sent directly to a handler.
  SendMessage(w, WM_USER, 1, 0);
  EXPECT_EQ(nestedResult, 0);
  DiscardMessages();
}

TEST_F(ForeignLoopTest, AHandlerThatThrowsLeavesTheRestQueuedAndAnnounced) {
  std::vector<int> seen;
  ScopedWindow win([&](TMessage& m) {
    seen.push_back(static_cast<int>(m.WParam));
    if (m.WParam == 1) throw std::runtime_error("handler failed");
  });
  const HWND w = win.wnd;
  PostMessage(w, WM_USER, 1, 0);
  PostMessage(w, WM_USER, 2, 0);
  EXPECT_THROW(DispatchPendingMessages(), std::runtime_error);
  EXPECT_TRUE(Readable(fd));
  EXPECT_EQ(DispatchPendingMessages(), 1);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_FALSE(Readable(fd));
}

TEST_F(ForeignLoopTest, QuitMessageIsTakenOutAndNotCounted) {
  std::vector<UINT> seen;
  ScopedWindow win([&](TMessage& m) { seen.push_back(m.Msg); });
  const HWND w = win.wnd;
  PostMessage(w, WM_USER, 0, 0);
  PostQuitMessage(0);
  PostMessage(w, WM_USER + 1, 0, 0);
  EXPECT_EQ(DispatchPendingMessages(), 2);
  EXPECT_EQ(seen, (std::vector<UINT>{WM_USER, WM_USER + 1}));
  EXPECT_EQ(QueuedMessageCount(), 0u);
  EXPECT_FALSE(Readable(fd));
}

TEST_F(ForeignLoopTest, AHookSetWhileMessagesWaitHearsOfThemAtOnce) {
  ScopedWindow win([](TMessage&) {});
  const HWND w = win.wnd;
  PostMessage(w, WM_USER, 0, 0);
  int late = 0;
  SetWakeHook([&] { ++late; });
  EXPECT_EQ(late, 1);
  DispatchPendingMessages();
}

// A poll() loop on the GUI thread, posts from two device-like threads: every
// message arrives once, each thread's in order, and the loop never waits on
// a queue that holds messages.
TEST_F(ForeignLoopTest, PollLoopGetsEveryPostFromOtherThreadsInOrder) {
  constexpr int kPerThread = 20000;
  std::vector<int> next(2, 0);
  bool ordered = true;
  int got = 0;
  ScopedWindow win([&](TMessage& m) {
    if (m.Msg < WM_USER) return;  // its destruction
    const auto t = m.Msg - WM_USER;
    ordered = ordered && static_cast<int>(m.WParam) == next[t];
    next[t] = static_cast<int>(m.WParam) + 1;
    ++got;
  });
  const HWND w = win.wnd;
  std::vector<std::thread> posters;
  for (UINT t = 0; t < 2; ++t)
    posters.emplace_back([w, t] {
      for (int i = 0; i < kPerThread; ++i) PostMessage(w, WM_USER + t, static_cast<WPARAM>(i), 0);
    });
  int lostWakeUps = 0;
  for (int waits = 0; got < 2 * kPerThread && waits < 1000; ++waits) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) == 1)
      DispatchPendingMessages();
    else if (QueuedMessageCount() > 0 && !Readable(fd))  // in this order: no race
      ++lostWakeUps, DispatchPendingMessages();
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(got, 2 * kPerThread);
  EXPECT_EQ(lostWakeUps, 0);
  EXPECT_TRUE(ordered);
  EXPECT_FALSE(Readable(fd));
}

}  // namespace
