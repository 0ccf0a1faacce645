#include "cli_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace cli {

bool ParseArgs(const std::vector<std::string>& args, const std::vector<std::string>& known, ParsedArgs& out,
               std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out.help = true;
      continue;
    }
    if (a.rfind("--", 0) != 0 || a == "--") {
      out.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    const auto eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      error = "option --" + name + " needs a value";
      return false;
    }
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      error = "unknown option --" + name;
      return false;
    }
    out.options[name] = value;
  }
  return true;
}

bool IntOption(const ParsedArgs& a, const std::string& name, long min, long max, long fallback, long& out,
               std::string& error) {
  auto it = a.options.find(name);
  if (it == a.options.end()) {
    out = fallback;
    return true;
  }
  const std::string& text = it->second;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || v < min || v > max) {
    error = "--" + name + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
            " (got '" + text + "')";
    return false;
  }
  out = v;
  return true;
}

bool SecondsOption(const ParsedArgs& a, const std::string& name, std::optional<double>& out, std::string& error) {
  auto it = a.options.find(name);
  if (it == a.options.end()) return true;
  char* end = nullptr;
  const double v = std::strtod(it->second.c_str(), &end);
  if (it->second.empty() || *end != '\0' || !std::isfinite(v) || v <= 0 || v > 86400) {
    error = "--" + name + " must be a number of seconds above 0 and at most 86400 (got '" + it->second + "')";
    return false;
  }
  out = v;
  return true;
}

bool DeviceOption(const ParsedArgs& a, const std::string& name, orvanta::TOVDev& out, std::string& error) {
  auto it = a.options.find(name);
  if (it == a.options.end() || it->second == "default") {
    out = orvanta::wvMapper;
    return true;
  }
  const std::string& t = it->second;
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '9') {
    out = static_cast<orvanta::TOVDev>(orvanta::wvDevice0 + (t[0] - '0'));
    return true;
  }
  error = "--" + name + " must be 'default' or a device number from 0 to 9 (got '" + t + "')";
  return false;
}

}  // namespace cli
