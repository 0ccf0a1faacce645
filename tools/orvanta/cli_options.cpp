/*
 * Turns a command's argument list into a ParsedArgs and then reads typed values out of it.
 * ParseArgs comes first: it sorts arguments into options, flags and positionals but keeps each
 * value as raw text. The typed readers then look up one name each, check the text strictly before
 * converting it, and report a bad value as a one-line reason that quotes what was given. A caller
 * should use the results of a call that returned true, and of ParseArgs only after looking at the
 * help field.
 */
#include "cli_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace cli {
namespace {

// The empty check matters because all_of is true for an empty range.
bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits with at most one decimal point among them: "2", "0.5", ".5", "2.".
bool PlainDecimal(const std::string& text) {
  // Only the first point splits the text, so the second one in "1.2.3" lands in the fraction and
  // AllDigits refuses it. A lone "." leaves both sides empty and is refused too.
  const auto point = text.find('.');
  if (point == std::string::npos) return AllDigits(text);
  const std::string whole = text.substr(0, point), fraction = text.substr(point + 1);
  return (!whole.empty() || !fraction.empty()) && (whole.empty() || AllDigits(whole)) &&
         (fraction.empty() || AllDigits(fraction));
}

std::string Got(const std::string& text) { return " (got '" + text + "')"; }

}  // namespace

bool ParseArgs(const std::vector<std::string>& args, const std::vector<std::string>& known, ParsedArgs& out,
               std::string& error, const std::vector<std::string>& flags) {
  // Help is searched for in a pass of its own, so an earlier wrong option cannot hide it. The pass
  // knows nothing of values: "--help" standing where an option's value belongs still asks for
  // help.
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      out.help = true;
      return true;
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.positional.insert(out.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // The size check comes first, so an empty argument and a lone "-" are positional and a[1]
    // below exists.
    if (a.size() < 2 || a[0] != '-') {
      out.positional.push_back(a);
      continue;
    }
    if (a[1] != '-') {
      error = "unknown option " + a + " (options are written --name; a file whose name starts with '-' goes after --)";
      return false;
    }
    // "--rate=8000" gives the name "rate" and the value "8000". The first '=' splits, so a value
    // may contain more of them, and "--rate=" gives an empty value rather than taking the next
    // argument.
    std::string name = a.substr(2), value;
    const auto eq = name.find('=');
    const bool inline_value = eq != std::string::npos;
    if (inline_value) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      if (inline_value) {
        error = "option --" + name + " takes no value";
        return false;
      }
      out.flags.insert(name);
      continue;
    }
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      error = "unknown option --" + name;
      return false;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        error = "option --" + name + " needs a value";
        return false;
      }
      // The next argument is taken as it stands, even with a leading '-', and the increment keeps
      // the loop from reading it again.
      value = args[++i];
    }
    // A repeated option keeps its last value.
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
  // strtol sets errno on overflow but never clears it, so an old ERANGE would refuse a good
  // number.
  errno = 0;
  // Text that is not all digits becomes -1, which the range check refuses as long as min is 0 or
  // more.
  const long v = AllDigits(text) ? std::strtol(text.c_str(), nullptr, 10) : -1;
  if (errno == ERANGE || v < min || v > max) {
    error = "--" + name + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
            Got(text);
    return false;
  }
  out = v;
  return true;
}

bool ChoiceOption(const ParsedArgs& a, const std::string& name, const std::vector<long>& choices, long fallback,
                  long& out, std::string& error) {
  auto it = a.options.find(name);
  if (it == a.options.end()) {
    out = fallback;
    return true;
  }
  // The text itself is compared, so "08" does not match the choice 8.
  for (long c : choices)
    if (it->second == std::to_string(c)) {
      out = c;
      return true;
    }
  error = "--" + name + " must be";
  // Choices 8, 16, 24, 32 read "8, 16, 24 or 32".
  for (std::size_t i = 0; i < choices.size(); ++i)
    error += (i == 0 ? " " : i + 1 == choices.size() ? " or " : ", ") + std::to_string(choices[i]);
  error += Got(it->second);
  return false;
}

bool SecondsOption(const ParsedArgs& a, const std::string& name, std::optional<double>& out, std::string& error) {
  auto it = a.options.find(name);
  if (it == a.options.end()) return true;
  const std::string& text = it->second;
  // The -1 for malformed text fails the v <= 0 test below; digits too many for a double give
  // infinity, which isfinite refuses.
  const double v = PlainDecimal(text) ? std::strtod(text.c_str(), nullptr) : -1;
  if (!std::isfinite(v) || v <= 0 || v > 86400) {
    error = "--" + name + " must be a number of seconds above 0 and at most 86400" + Got(text);
    return false;
  }
  out = v;
  return true;
}

bool DeviceOption(const ParsedArgs& a, const std::string& name, DeviceChoice& out, std::string& error) {
  out = DeviceChoice{};
  auto it = a.options.find(name);
  if (it == a.options.end() || it->second == "default") return true;
  const std::string& t = it->second;
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '9') {
    // "3" becomes wvDevice0 + 3.
    out.number = static_cast<orvanta::TOVDev>(orvanta::wvDevice0 + (t[0] - '0'));
    return true;
  }
  // Digits alone are a number out of range, never a name.
  if (!t.empty() && t.find_first_not_of("0123456789") != std::string::npos) {
    // The number stays wvMapper here; an empty value or one such as "12" falls through to the
    // error.
    out.name = t;
    return true;
  }
  error = "--" + name + " must be 'default', a device number from 0 to 9, or a device's name" + Got(t);
  return false;
}

}  // namespace cli
