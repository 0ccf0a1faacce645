/*
 * Checks the message queue and its windows: order of delivery, posting from other threads,
 * destruction, quitting and the wake hook. Most tests post to a recording window, run the loop and
 * compare what its handler saw with what the loop counted. The queue outlives a single test, so
 * the fixture empties it before and after each one.
 */
#include "platform/messages.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace platform;

namespace {

struct Recorder {
  std::vector<UINT> seen;
  // The handler captures this, so a Recorder must stay at one address while its window lives. The
  // result is the message number plus one, which lets a caller of SendMessage tell a handled
  // message from the 0 a dead window gives.
  HWND wnd = AllocateHWnd([this](TMessage& m) {
    seen.push_back(m.Msg);
    m.Result = static_cast<LRESULT>(m.Msg) + 1;
  });
  // Destroying the window still calls the handler with WM_DESTROY and WM_NCDESTROY; in the
  // destructor's body the vector it writes to is still alive.
  ~Recorder() { DeallocateHWnd(wnd); }
};

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { DiscardMessages(); }
  void TearDown() override { DiscardMessages(); }
};

TEST_F(MessagesTest, PostedMessagesAreDispatchedOnceInOrder) {
  Recorder r;
  for (UINT m = WM_USER; m < WM_USER + 1000; ++m) PostMessage(r.wnd, m, 0, 0);
  EXPECT_EQ(ProcessMessages(), 1000);
  ASSERT_EQ(r.seen.size(), 1000u);
  for (UINT i = 0; i < 1000; ++i) EXPECT_EQ(r.seen[i], WM_USER + i);
  EXPECT_EQ(ProcessMessages(), 0);
}

TEST_F(MessagesTest, PostFromOtherThreadsWakesAWaitingLoopAndKeepsEachThreadsOrder) {
  Recorder r;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> posters;
  for (UINT t = 0; t < 2; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) PostMessage(r.wnd, WM_USER + t, static_cast<WPARAM>(i), 0);
    });
  std::vector<WPARAM> next(2, 0);
  bool ordered = true;
  int got = 0;
  MSG m;
  // Messages are taken out but not dispatched, so the counting happens here on one thread and
  // needs no lock. The message number tells the poster, and WParam its running count.
  while (got < 2 * kPerThread && GetMessage(m)) {
    const UINT t = m.message - WM_USER;
    ordered = ordered && m.wParam == next[t];
    next[t] = m.wParam + 1;
    ++got;
  }
  for (auto& p : posters) p.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(got, 2 * kPerThread);
}

TEST_F(MessagesTest, MessagesForADestroyedWindowAreDropped) {
  auto* r = new Recorder;
  // The handle is copied out because the Recorder that holds it is deleted before the checks.
  const HWND gone = r->wnd;
  PostMessage(gone, WM_USER, 0, 0);
  delete r;
  Recorder alive;
  PostMessage(alive.wnd, WM_USER + 1, 0, 0);
#ifdef _WIN32
  EXPECT_EQ(ProcessMessages(), 1);  // the system takes them out of the queue at once
#else
  EXPECT_EQ(ProcessMessages(), 2);  // ours drops them as they come up
#endif
  EXPECT_EQ(alive.seen, std::vector<UINT>{WM_USER + 1});
  EXPECT_FALSE(IsWindow(gone));
  EXPECT_EQ(SendMessage(gone, WM_USER, 0, 0), 0);
}

TEST_F(MessagesTest, DestructionMessagesReachTheHandlerAndHandlesAreNotReused) {
  std::vector<UINT> seen;
  HWND first = AllocateHWnd([&](TMessage& m) { seen.push_back(m.Msg); });
  DeallocateHWnd(first);
  EXPECT_EQ(seen, (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
  HWND second = AllocateHWnd([](TMessage&) {});
  EXPECT_NE(first, second);
  DeallocateHWnd(second);
}

TEST_F(MessagesTest, SendMessageReturnsTheHandlersResult) {
  Recorder r;
  EXPECT_EQ(SendMessage(r.wnd, WM_USER + 5, 0, 0), WM_USER + 6);
}

TEST_F(MessagesTest, QuitEndsGetMessageAndStopsProcessing) {
  Recorder r;
  PostMessage(r.wnd, WM_USER, 0, 0);
  PostQuitMessage(3);
  PostMessage(r.wnd, WM_USER + 1, 0, 0);
  // Processing stops at the quit message, which is still there for GetMessage to return false on,
  // with the exit code in wParam. The message posted behind it survives and is counted by the last
  // call.
  EXPECT_EQ(ProcessMessages(), 1);
  MSG m;
  EXPECT_FALSE(GetMessage(m));
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_EQ(ProcessMessages(), 1);
}

TEST_F(MessagesTest, AHandlerMayDestroyItsOwnWindowWhileRunning) {
  HWND wnd = 0;
  int calls = 0;
  // Captures wnd by reference, as the handle is not known until AllocateHWnd returns.
  wnd = AllocateHWnd([&](TMessage& m) {
    ++calls;
    if (m.Msg == WM_USER) DeallocateHWnd(wnd);
  });
  PostMessage(wnd, WM_USER, 0, 0);
  PostMessage(wnd, WM_USER, 0, 0);
  ProcessMessages();
  EXPECT_EQ(calls, 3);  // the message, WM_DESTROY, WM_NCDESTROY; the second post is dropped
}

TEST_F(MessagesTest, WakeHookRunsOncePerWaitingBatchUntilPendingMessagesAreDispatched) {
  int wakes = 0;
  SetWakeHook([&] { ++wakes; });
  Recorder r;
  PostMessage(r.wnd, WM_USER, 0, 0);
  PostQuitMessage(0);
  EXPECT_EQ(wakes, 1);  // the second post finds a wake-up already out
  MSG m;
  // Takes the first message and leaves the quit message, so the queue is not empty at the next
  // post.
  PeekMessage(m, true);
  PostMessage(r.wnd, WM_USER, 0, 0);
  EXPECT_EQ(wakes, 1);  // not empty yet: whoever takes messages still runs
  DispatchPendingMessages();  // the loop's turn came: the next post wakes it again
  PostMessage(r.wnd, WM_USER, 0, 0);
  EXPECT_EQ(wakes, 2);
  // The hook refers to a local counter, so it must be gone before the test returns.
  SetWakeHook(nullptr);
  PostMessage(r.wnd, WM_USER, 0, 0);
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(PostMessage(0, WM_USER, 0, 0));
}

}  // namespace
