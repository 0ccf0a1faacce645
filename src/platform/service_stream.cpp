#include "service_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "diagnostics.h"
#include "messages.h"
#include "stream_recovery.h"

namespace platform {

using audio::Direction;

void ServiceStream::Append(WAVEHDR* h) {
  h->lpNext = nullptr;
  if (tail_) tail_->lpNext = h; else head_ = h;
  tail_ = h;
}

// The header is the caller's again once posted.
void ServiceStream::GiveBackHead() {
  WAVEHDR* h = head_;
  head_ = h->lpNext;
  if (!head_) tail_ = nullptr;
  if (renderCursor_ == h) {
    renderCursor_ = head_;
    renderOffset_ = 0;
  }
  h->lpNext = nullptr;
  // Paired with HeaderFlags: the GUI thread may look at a queued header's
  // flags without the lock.
  std::atomic_ref<std::uint32_t>(h->dwFlags).store((h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE,
                                                   std::memory_order_release);
  PostMessage(window, direction == Direction::Input ? MM_WIM_DATA : MM_WOM_DONE, static_cast<WPARAM>(handle),
              reinterpret_cast<LPARAM>(h));
}

void ServiceStream::GiveBackAll() {
  while (head_) GiveBackHead();
  renderCursor_ = nullptr;
  renderOffset_ = 0;
}

void ServiceStream::Queue(WAVEHDR* h) {
  h->dwFlags = (h->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  if (direction == Direction::Input) h->dwBytesRecorded = 0;
  if (!head_) headStart_ = rendered_;
  Append(h);
  if (direction == Direction::Input) Drain();
  if (direction == Direction::Output && !renderCursor_) {
    renderCursor_ = h;
    renderOffset_ = 0;
  }
}

void ServiceStream::EndRecording() {
  State& now = state == State::Recovering ? beforeLoss_ : state;
  if (now == State::Recording) now = State::Stopped;
  // The buffer being filled comes back with what it holds; empty ones stay.
  if (head_ && head_->dwBytesRecorded > 0) GiveBackHead();
}

void ServiceStream::GiveBackEverything() {
  if (state == State::Recovering) beforeLoss_ = State::Ready;
  else if (state != State::Failed) state = State::Ready;
  GiveBackAll();
  ring_.Clear();
  pendingLoss_ = 0;
}

// Fills the queued headers, in order, from `data`; answers how many bytes
// they took.
std::size_t ServiceStream::Fill(const std::uint8_t* data, std::size_t n) {
  std::size_t taken = 0;
  while (taken < n && head_) {
    WAVEHDR* h = head_;
    if (h->dwBytesRecorded == 0) AnnounceLoss();
    const std::size_t take = std::min<std::size_t>(Capacity(*h) - h->dwBytesRecorded, n - taken);
    std::memcpy(h->lpData + h->dwBytesRecorded, data + taken, take);
    h->dwBytesRecorded += static_cast<std::uint32_t>(take);
    taken += take;
    if (h->dwBytesRecorded == Capacity(*h)) GiveBackHead();
  }
  return taken;
}

// What was lost so far comes just before the buffer that begins now. The
// notification carries the total since the open, so one that is posted
// twice counts once.
void ServiceStream::AnnounceLoss() {
  if (pendingLoss_ == 0) return;
  lostTotal_ += pendingLoss_;
  pendingLoss_ = 0;
  PostMessage(window, MM_WIM_OVERRUN, static_cast<WPARAM>(handle), static_cast<LPARAM>(lostTotal_));
}

// The device buffer's bytes go into the queued headers, after the
// announcement of what was lost before them.
void ServiceStream::Drain() {
  if (ring_.Empty() || !head_) return;
  AnnounceLoss();
  while (!ring_.Empty() && head_) ring_.Consume(Fill(ring_.Front(), ring_.FrontBytes()));
}

void ServiceStream::Captured(const std::uint8_t* data, std::size_t n) {
  std::lock_guard<std::mutex> g(lock);
  if (state == State::Stopped) {
    pendingLoss_ += n;
    AnnounceLoss();
  }
  if (state != State::Recording) return;
  const std::size_t taken = ring_.Empty() ? Fill(data, n) : 0;
  if (taken < n) pendingLoss_ += ring_.Keep(data + taken, n - taken);
}

void ServiceStream::Lost(std::size_t n) {
  std::lock_guard<std::mutex> g(lock);
  if (state != State::Recording && state != State::Stopped) return;
  // The buffer being filled ends where the hole begins, so that every byte
  // keeps its place in the stream: what came before the hole is in it,
  // the loss is announced after it, and the next buffer begins after the
  // hole. (While bytes wait in the device's buffer the hole cannot be
  // placed among them: it is announced before them.)
  if (state == State::Recording && ring_.Empty() && head_ && head_->dwBytesRecorded > 0) GiveBackHead();
  pendingLoss_ += n;
}

void ServiceStream::Underrun(std::uint64_t silence) {
  std::lock_guard<std::mutex> g(lock);
  if (state == State::Failed || state == State::Recovering) return;
  underrunTotal_ += silence + 1;
  PostMessage(window, MM_WOM_UNDERRUN, static_cast<WPARAM>(handle), static_cast<LPARAM>(underrunTotal_));
}

long long ServiceStream::BytesToNextHeader() {
  std::lock_guard<std::mutex> g(lock);
  if (state == State::Failed || state == State::Recovering) return -1;
  // Signed before the choice: with -1 beside a DWORD, "none" would read 2^32 - 1.
  if (direction == Direction::Input)
    return head_ ? static_cast<long long>(Capacity(*head_) - head_->dwBytesRecorded) : -1;
  return renderCursor_ ? static_cast<long long>(renderCursor_->dwBufferLength - renderOffset_) : -1;
}

std::size_t ServiceStream::Render(std::uint8_t* out, std::size_t max) {
  std::lock_guard<std::mutex> g(lock);
  if (state == State::Failed || state == State::Recovering) return 0;
  std::size_t given = 0;
  while (renderCursor_) {
    WAVEHDR* h = renderCursor_;
    const std::size_t take = std::min<std::size_t>(h->dwBufferLength - renderOffset_, max - given);
    if (take > 0) std::memcpy(out + given, h->lpData + renderOffset_, take);
    given += take;
    renderOffset_ += static_cast<std::uint32_t>(take);
    rendered_ += take;
    if (renderOffset_ < h->dwBufferLength) break;  // out is full
    renderCursor_ = h->lpNext;
    renderOffset_ = 0;
  }
  return given;
}

void ServiceStream::Played(std::uint64_t devicePlayed) {
  std::lock_guard<std::mutex> g(lock);
  if (state == State::Failed || state == State::Recovering) return;
  const std::uint64_t played = playedBase_ + devicePlayed;
  lastPlayed_ = std::max(lastPlayed_, played);
  while (head_ && head_ != renderCursor_ && headStart_ + head_->dwBufferLength <= played) {
    headStart_ += head_->dwBufferLength;
    GiveBackHead();
  }
}

void ServiceStream::Failed(const std::string& reason, audio::FailureKind kind) {
  std::lock_guard<std::mutex> g(lock);
  if (state == State::Failed || state == State::Recovering) return;
  if (recoveryMs > 0 && kind != audio::FailureKind::Broken) BeginRecovery(reason, kind);
  else FailNow(reason, kind);
}

void ServiceStream::FailNow(const std::string& reason, audio::FailureKind kind) {
  const std::string report =
      std::string(direction == Direction::Input ? "audio input" : "audio output") + " failed: " + reason;
  state = State::Failed;
  why = reason;
  // Posted before the headers come back, so a program that sees them back
  // can already read why; never run here, under the lock.
  PostErrorReport(report);
  // What the device's buffer held had no header to go to: it is lost,
  // and said so before the headers come back.
  pendingLoss_ += ring_.Used();
  AnnounceLoss();
  GiveBackAll();
  ring_.Clear();
  pendingLoss_ = 0;
  // After every header: a component that hears of it has all of them back.
  PostMessage(window, direction == Direction::Input ? MM_WIM_ERROR : MM_WOM_ERROR, static_cast<WPARAM>(handle),
              static_cast<LPARAM>(kind));
}

// The headers stay queued; what the device's buffer holds stays there too,
// for the headers to come. An output goes back to the first byte not heard,
// so that what was handed to the dead device and never played is played by
// the next one, in order.
void ServiceStream::BeginRecovery(const std::string& reason, audio::FailureKind kind) {
  beforeLoss_ = state;
  state = State::Recovering;
  lostAt_ = backend ? backend->NowMicros() : 0;
  // A device that fails again soon after it came back does not get a new
  // wait: one that fails at every open would be awaited for ever.
  if (!resumedAt_ || lostAt_ - *resumedAt_ >= std::int64_t{recoveryMs} * 1000) awaitingSince_ = lostAt_;
  lostKind_ = kind;
  lostWhy_ = reason;
  if (direction == Direction::Output) {
    renderCursor_ = head_;
    std::uint64_t heard = head_ && lastPlayed_ > headStart_ ? lastPlayed_ - headStart_ : 0;
    if (head_) heard = std::min<std::uint64_t>(heard, head_->dwBufferLength);
    // Exactly from the first byte not heard, frame-aligned or not: the
    // headers' bounds need not fall on frames, and any rounding here would
    // play some bytes twice.
    renderOffset_ = static_cast<std::uint32_t>(heard);
    // With no header queued, everything handed out was heard.
    if (head_) rendered_ = headStart_ + renderOffset_;
    playedBase_ = lastPlayed_ = rendered_;
  }
  const UINT notice = direction == Direction::Input ? MM_WIM_DEVICE : MM_WOM_DEVICE;
  PostMessage(window, notice, static_cast<WPARAM>(handle), static_cast<LPARAM>(kind));
  recovery::Ask(handle);
}

void ServiceStream::GiveUp(const std::string& reason) {
  if (state != State::Recovering) return;
  state = beforeLoss_;
  FailNow(lostWhy_ + "; " + reason, lostKind_);
}

void ServiceStream::Resume(std::uint64_t gapBytes) {
  resumedAt_ = backend ? backend->NowMicros() : 0;
  if (direction == Direction::Input) {
    if (state != State::Recording) return;
    // As for a gap a server reports: the buffer being filled ends here.
    if (ring_.Empty() && head_ && head_->dwBytesRecorded > 0) GiveBackHead();
    pendingLoss_ += gapBytes;
    return;
  }
  if (!head_) return;  // nothing waited to be played: no underrun
  underrunTotal_ += gapBytes + 1;
  PostMessage(window, MM_WOM_UNDERRUN, static_cast<WPARAM>(handle), static_cast<LPARAM>(underrunTotal_));
}

void ServiceStream::Moved() {
  std::lock_guard<std::mutex> g(lock);
  if (state == State::Failed || state == State::Recovering) return;
  PostMessage(window, direction == Direction::Input ? MM_WIM_DEVICE : MM_WOM_DEVICE, static_cast<WPARAM>(handle),
              kDeviceMoved);
}

}  // namespace platform
