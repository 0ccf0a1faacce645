#include "diagnostics.h"

#include <cstdio>
#include <mutex>

namespace platform {
namespace {
std::mutex& SinkLock() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> s;
  return s;
}
}  // namespace

void ReportError(const std::string& text) {
  std::lock_guard<std::mutex> g(SinkLock());
  if (Sink()) {
    Sink()(text);
    return;
  }
  std::fprintf(stderr, "orvanta: %s\n", text.c_str());
  std::fflush(stderr);
}

void SetErrorSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> g(SinkLock());
  Sink() = std::move(sink);
}

}  // namespace platform
