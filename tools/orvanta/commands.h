// The commands of the `orvanta` program. Each takes the arguments after its
// own name and returns the process's exit code; errors are one line on
// standard error.
#pragma once

#include <string>
#include <vector>

namespace cli {

using Args = std::vector<std::string>;

int RunRecord(const Args& args);
int RunPlay(const Args& args);
int RunEcho(const Args& args);
int RunDevices(const Args& args);

}  // namespace cli
