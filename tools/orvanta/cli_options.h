// Option parsing shared by the commands: "--name value" pairs and
// positional arguments, with range-checked numbers written in plain decimal
// (no sign, spaces, hexadecimal or exponent), so that every number option
// reads the same way.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvanta/orvanta.h"

namespace cli {

struct ParsedArgs {
  std::map<std::string, std::string> options;  // name without "--" -> value
  std::set<std::string> flags;                 // options without a value that were given
  std::vector<std::string> positional;
  bool help = false;
};

// Every option in `known` takes a value ("--name value" or "--name=value").
// "--help" or "-h" anywhere asks for help and nothing else is looked at; "-"
// is a positional argument (standard input), and everything after "--" is.
// Fails with a one-line reason on an unknown option or a missing value.
// Options in `flags` take no value and land in ParsedArgs::flags.
bool ParseArgs(const std::vector<std::string>& args, const std::vector<std::string>& known, ParsedArgs& out,
               std::string& error, const std::vector<std::string>& flags = {});

// An option's value as an integer in [min, max]; `fallback` when absent.
bool IntOption(const ParsedArgs& a, const std::string& name, long min, long max, long fallback, long& out,
               std::string& error);
// An option's value as one of `choices`; `fallback` when absent.
bool ChoiceOption(const ParsedArgs& a, const std::string& name, const std::vector<long>& choices, long fallback,
                  long& out, std::string& error);
// A number of seconds above 0 and at most a day; absent leaves `out` empty.
bool SecondsOption(const ParsedArgs& a, const std::string& name, std::optional<double>& out, std::string& error);
// "default" (or absent) is wvMapper; 0..9 is a numbered device.
// Or a device's stable name, as `orvanta devices` lists it.
struct DeviceChoice {
  orvanta::TOVDev number = orvanta::wvMapper;
  std::string name;  // when set, it chooses the device
};
bool DeviceOption(const ParsedArgs& a, const std::string& name, DeviceChoice& out, std::string& error);

}  // namespace cli
