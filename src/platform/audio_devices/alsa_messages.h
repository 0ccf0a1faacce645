// libasound's own messages: they go to our error reporting, never raw to
// standard error. While a thread collects (around an open, say), the
// messages it causes join the one line that the caller reports instead.
#pragma once

#include <string>

namespace platform::audio::alsa {

// Routes libasound's messages to ReportError from now on (once per process).
void RouteLibraryMessages();

// Where libasound's handler hands each message: to the innermost collector
// of this thread, else to ReportError.
void Collect(const std::string& text);

// Collects the messages this thread causes while it lives.
class MessageCollector {
 public:
  MessageCollector();
  ~MessageCollector();
  MessageCollector(const MessageCollector&) = delete;
  MessageCollector& operator=(const MessageCollector&) = delete;
  // "" or " (ALSA: what libasound said)": a chain of messages as its first
  // (the cause) and its last (what failed in the end).
  std::string Said() const;

 private:
  friend void Collect(const std::string& text);
  MessageCollector* outer_;
  std::string first_;
  std::string last_;
  int count_ = 0;
};

}  // namespace platform::audio::alsa
