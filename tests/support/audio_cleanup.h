// What a test opened on the audio service, closed again when the test ends,
// however it ends: a failed ASSERT returns from the test body at once, and a
// device left open (or a window whose handler points into that body's stack)
// would otherwise deliver its late notifications into the next test.
// Fixtures own one and call Run() in TearDown; it is safe to call twice.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "platform/audio_service.h"
#include "platform/messages.h"

namespace test_support {

class AudioCleanup {
 public:
  AudioCleanup() = default;
  AudioCleanup(const AudioCleanup&) = delete;
  AudioCleanup& operator=(const AudioCleanup&) = delete;
  ~AudioCleanup() { Run(); }

  // A notification window that goes when the test does.
  platform::HWND Window(std::function<void(platform::TMessage&)> handler) {
    const platform::HWND wnd = platform::AllocateHWnd(std::move(handler));
    windows_.push_back(wnd);
    return wnd;
  }
  // Handles to stop, reset and close at the end (a closed one is refused
  // harmlessly).
  void TrackIn(platform::HWAVEIN in) { inputs_.push_back(in); }
  void TrackOut(platform::HWAVEOUT out) { outputs_.push_back(out); }

  // Resets first, so that no device thread touches a header after this;
  // then closes, drops the windows and every message still queued.
  void Run() {
    for (platform::HWAVEIN in : inputs_) {
      platform::waveInStop(in);
      platform::waveInReset(in);
      platform::waveInClose(in);
    }
    for (platform::HWAVEOUT out : outputs_) {
      platform::waveOutReset(out);
      platform::waveOutClose(out);
    }
    inputs_.clear();
    outputs_.clear();
    for (platform::HWND wnd : windows_) platform::DeallocateHWnd(wnd);
    windows_.clear();
    platform::DiscardMessages();
  }

 private:
  std::vector<platform::HWAVEIN> inputs_;
  std::vector<platform::HWAVEOUT> outputs_;
  std::vector<platform::HWND> windows_;
};

}  // namespace test_support
