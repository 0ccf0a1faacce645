// One place where the platform and the components report a failure that no
// result can carry (a stream that died, memory that ran out). Each report is
// one line; by default it goes to standard error as "orvanta: <text>".
// Thread-safe.
#pragma once

#include <functional>
#include <string>

namespace platform {

void ReportError(const std::string& text);
// Tests and programs may take the lines instead; an empty sink restores stderr.
void SetErrorSink(std::function<void(const std::string&)> sink);

}  // namespace platform
