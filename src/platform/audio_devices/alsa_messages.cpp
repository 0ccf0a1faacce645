/*
 * Installs one libasound error handler for the process and passes each message to the calling
 * thread's innermost collector, or to ReportError when there is none. Collectors form a stack
 * through outer_, so they must end in the reverse order of their making, on the thread that made
 * them.
 */
#include "alsa_messages.h"

#include <alsa/asoundlib.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "../diagnostics.h"

namespace platform::audio::alsa {
namespace {

thread_local MessageCollector* collecting = nullptr;

__attribute__((format(printf, 5, 6))) void OnLibraryMessage(const char* file, int line, const char* function,
                                                            int err, const char* fmt, ...) {
  (void)file;
  (void)line;
  (void)function;
  // A longer message is cut to 511 characters.
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  std::string said = text;
  if (err) said += std::string(": ") + snd_strerror(err);
  Collect(said);
}

}  // namespace

void Collect(const std::string& text) {
  if (collecting) {
    (collecting->count_++ == 0 ? collecting->first_ : collecting->last_) = text;
    return;
  }
  ReportError("ALSA: " + text);
}

void RouteLibraryMessages() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(OnLibraryMessage); });
}

MessageCollector::MessageCollector() : outer_(collecting) { collecting = this; }
MessageCollector::~MessageCollector() { collecting = outer_; }

std::string MessageCollector::Said() const {
  if (count_ == 0) return "";
  // The same message again (both directions tried, say) is said once.
  if (count_ == 1 || first_ == last_) return " (ALSA: " + first_ + ")";
  // Messages A, B and C give "A; ...; C"; A and B alone give "A; B".
  return " (ALSA: " + first_ + (count_ > 2 ? "; ...; " : "; ") + last_ + ")";
}

}  // namespace platform::audio::alsa
