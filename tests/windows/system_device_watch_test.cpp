// The system's devices watched through its endpoint notifications: a default
// output moved is told to the watching window. (What the list then shows as
// the default depends on the prefix: Wine's waveform service builds its list
// once per process, and where it lists its own "PulseAudio" device first that
// one stays the default; the name seen is printed.) Under
// Wine the move is made through its registry value for the sound driver
// (the only change Wine tells); run by scripts/windows-real-tests.sh with its
// private server's sinks, skipped where they are not.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/audio_service.h"
#include "platform/device_watch.h"
#include "platform/messages.h"

namespace {
constexpr platform::UINT kChanged = platform::WM_USER + 9;  // before <windows.h> makes WM_USER a macro
}

// After ours: <windows.h> turns many of our names into macros.
#include <windows.h>
#undef PostMessage
#undef SendMessage
#undef GetMessage
#undef DispatchMessage

namespace p = platform;

namespace {

const wchar_t kDriverKey[] = L"Software\\Wine\\Drivers\\winepulse.drv";

bool UnderWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Wine's choice of default output, by the sound server's sink name.
void SetWineDefaultOutput(const wchar_t* sink) {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, kDriverKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != 0)
    return;
  if (sink)
    ::RegSetValueExW(key, L"DefaultOutput", 0, REG_SZ, reinterpret_cast<const BYTE*>(sink),
                     static_cast<DWORD>((wcslen(sink) + 1) * sizeof(wchar_t)));
  else
    ::RegDeleteValueW(key, L"DefaultOutput");
  ::RegCloseKey(key);
}

std::string DefaultOutput() {
  for (const auto& d : p::ListAudioDevices().outputs)
    if (d.isDefault) return d.name;
  return "";
}

bool Listed(const std::string& name) {
  for (const auto& d : p::ListAudioDevices().outputs)
    if (d.name == name) return true;
  return false;
}

// Pumps until `heard`, for at most `timeout`.
bool WaitFor(int& heard, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    p::WaitMessage(50);
    p::ProcessMessages();
    if (heard > 0) return true;
  }
  return false;
}

TEST(SystemServiceDeviceWatch, ADefaultOutputMovedIsTold) {
  _putenv("ORVANTA_AUDIO=winmm");
  if (!UnderWine()) GTEST_SKIP() << "moves the default through Wine's registry";
  if (!Listed("Orvanta-input-sink") || !Listed("Orvanta-output-sink"))
    GTEST_SKIP() << "needs the sinks of scripts/pulse-server.sh (scripts/windows-real-tests.sh)";
  int heard = 0;
  const p::HWND window = p::AllocateHWnd([&heard](p::TMessage& m) { heard += m.Msg == kChanged; });
  ASSERT_TRUE(p::StartDeviceWatch(window, kChanged));
  const bool first = DefaultOutput() != "Orvanta-input-sink";
  const char* target = first ? "Orvanta-input-sink" : "Orvanta-output-sink";
  SetWineDefaultOutput(first ? L"orvanta_in" : L"orvanta_out");
  const bool told = WaitFor(heard, std::chrono::seconds(3));
  std::printf("default output after the move: '%s' (asked: '%s')\n", DefaultOutput().c_str(), target);
  SetWineDefaultOutput(nullptr);
  p::StopDeviceWatch(window);
  p::DeallocateHWnd(window);
  EXPECT_TRUE(told) << "no message within 3 s of the move";
}

}  // namespace
