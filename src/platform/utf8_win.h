// Text crosses into the system as UTF-16 and comes back as UTF-8, here and
// nowhere else: our strings (device names, and the command's file names) are
// UTF-8 throughout, whatever the system's code page.
#pragma once

#include <string>

namespace platform {

std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const wchar_t* text);

}  // namespace platform
