/*
 * Queues errors met while opening and posts the window one notice for each, so that its handler
 * can later take them out oldest first. The free functions give a kind and a readable reason to
 * the failure of a device already open.
 */
#include "error_events.h"

#include "platform/audio_format.h"

namespace orvanta::detail {

using namespace platform;

void PendingErrors::AfterOpen(HWND window, MMRESULT result, const WAVEFORMATEX& format, bool input) {
  const char* what = input ? "input" : "output";
  if (result != MMSYSERR_NOERROR) {
    // Name the format when no service carries it; else the service's answer.
    std::string why = FormatRefusal(format);
    if (why.empty())
      why = std::string("the sound ") + what + " refused to open in " + FormatName(format) + ": " +
            AudioResultText(result);
    pending_.emplace_back(ekRefused, why);
  } else if (std::string fallback = AudioFallbackReason(); !fallback.empty()) {
    pending_.emplace_back(ekVirtualDevice, std::move(fallback));
  } else {
    // An ordinary success queues nothing, so it must not post either: notices and entries stay one
    // to one.
    return;
  }
  PostMessage(window, kErrorNotice, 0, 0);
}

void PendingErrors::Refuse(HWND window, std::string why) {
  pending_.emplace_back(ekRefused, std::move(why));
  PostMessage(window, kErrorNotice, 0, 0);
}

bool PendingErrors::Take(TOVErrorKind& kind, std::string& reason) {
  if (pending_.empty()) return false;
  kind = pending_.front().first;
  reason = std::move(pending_.front().second);
  pending_.pop_front();
  return true;
}

TOVErrorKind FailureKindOf(LPARAM kind) { return kind == 2 ? ekServerGone : ekDeviceGone; }

std::string FailureReason(std::int32_t handle) {
  std::string why;
  // Covers both a device with no recorded failure and an empty text, so the reason is never empty.
  if (!AudioDeviceFailed(handle, &why) || why.empty()) why = "the sound device failed";
  return why;
}

}  // namespace orvanta::detail
