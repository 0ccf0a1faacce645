// Option parsing shared by the commands: "--name value" pairs and
// positional arguments, with range-checked numbers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/orvanta.h"

namespace cli {

struct ParsedArgs {
  std::map<std::string, std::string> options;  // name without "--" -> value
  std::vector<std::string> positional;
  bool help = false;
};

// Every option in `known` takes a value. Fails with a one-line reason on an
// unknown option or a missing value.
bool ParseArgs(const std::vector<std::string>& args, const std::vector<std::string>& known, ParsedArgs& out,
               std::string& error);

// An option's value as an integer in [min, max]; `fallback` when absent.
bool IntOption(const ParsedArgs& a, const std::string& name, long min, long max, long fallback, long& out,
               std::string& error);
// A positive number of seconds; absent leaves `out` empty.
bool SecondsOption(const ParsedArgs& a, const std::string& name, std::optional<double>& out, std::string& error);
// "default" (or absent) is wvMapper; 0..9 is a numbered device.
bool DeviceOption(const ParsedArgs& a, const std::string& name, orvanta::TOVDev& out, std::string& error);

}  // namespace cli
