/*
 * Both conversions call the system twice: once for the length, then to fill a string of that size.
 */
#include "utf8_win.h"

// After ours: <windows.h> turns many names into macros.
#include <windows.h>

namespace platform {

std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty()) return {};
  // An explicit size converts embedded nulls too and counts no terminator.
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
  return wide;
}

std::string Utf8FromWide(const wchar_t* text) {
  if (!text || !*text) return {};
  // Length -1 counts the terminating null: "abc" gives 4, trimmed to 3 below.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string utf8(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), n, nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(n - 1));
  return utf8;
}

}  // namespace platform
