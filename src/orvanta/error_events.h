// The error events both components fire that do not come from a device's
// own failure notification: an Open the service refused, and the virtual
// device serving where no sound server answered. Each is posted to the
// component's own window and fired from the loop, never inside Open, so a
// handler may call Open again without recursion.
#pragma once

#include <deque>
#include <string>
#include <utility>

#include "orvanta.h"

namespace orvanta::detail {

// Posted to the component's window; one per pending event.
constexpr platform::UINT kErrorNotice = 0x8000 + 0x3A0;

class PendingErrors {
 public:
  // After an Open: a refusal (`result` not MMSYSERR_NOERROR) or a start on
  // the virtual device in place of a server is told from the loop.
  void AfterOpen(platform::HWND window, platform::MMRESULT result, const platform::WAVEFORMATEX& format, bool input);
  // An Open refused before it reached the service (no device of the name).
  void Refuse(platform::HWND window, std::string why);
  // The notice arrived: the oldest event still to fire, if any.
  bool Take(TOVErrorKind& kind, std::string& reason);

 private:
  std::deque<std::pair<TOVErrorKind, std::string>> pending_;
};

// The kind a device's failure notification carries (MM_WIM_ERROR,
// MM_WOM_ERROR), and the reason the service keeps for it.
TOVErrorKind FailureKindOf(platform::LPARAM kind);
std::string FailureReason(std::int32_t handle);

// A component's device failed after it opened: OnError, then the component
// closes, unless the handler closed it or opened another device (whose
// handle is a new one). Every buffer or copy came back before.
template <class Component>
void TellFailure(Component& c, platform::WPARAM device, platform::LPARAM kind) {
  if (!c.IsOpen() || device != static_cast<platform::WPARAM>(c.DeviceID())) return;
  if (const TOVErrorEvent& onError = c.OnError()) onError(&c, FailureKindOf(kind), FailureReason(c.DeviceID()));
  if (c.IsOpen() && device == static_cast<platform::WPARAM>(c.DeviceID())) c.Close();
}

// The posted notice of a pending event arrived: fire it.
template <class Component>
void TellPending(Component& c, PendingErrors& pending) {
  TOVErrorKind kind;
  std::string reason;
  if (pending.Take(kind, reason) && c.OnError()) c.OnError()(&c, kind, reason);
}

}  // namespace orvanta::detail
