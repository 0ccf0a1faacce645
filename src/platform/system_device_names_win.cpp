// The system's waveform devices as our device list gives them on Windows:
// in the system's order, the default marked, each under its full name. The
// waveform service cuts names at 31 characters; the endpoint each device
// stands for has the whole name, found through its instance id on a thread
// of our own, so that the caller's thread keeps its COM state as it was.
#include "system_device_names_win.h"

#include <string>
#include <thread>

#include "utf8_win.h"

// After ours: <windows.h> turns many of our names into macros.
#include <windows.h>
#include <mmsystem.h>
#include <mmddk.h>
#include <objbase.h>
#include <mmdeviceapi.h>
#undef PostMessage
#undef SendMessage

namespace platform {
namespace {

// The endpoint property that holds its full name (as the system's headers
// define it; spelled out here so that no GUID library is needed).
const PROPERTYKEY kFriendlyName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// The device the system's default (WAVE_MAPPER) stands for, or -1.
long PreferredDevice(bool input) {
  DWORD id = 0, status = 0;
  const auto a = reinterpret_cast<DWORD_PTR>(&id), b = reinterpret_cast<DWORD_PTR>(&status);
  const auto mapper = static_cast<UINT_PTR>(WAVE_MAPPER);
  const MMRESULT r = input ? ::waveInMessage(reinterpret_cast<::HWAVEIN>(mapper), DRVM_MAPPER_PREFERRED_GET, a, b)
                           : ::waveOutMessage(reinterpret_cast<::HWAVEOUT>(mapper), DRVM_MAPPER_PREFERRED_GET, a, b);
  return r == MMSYSERR_NOERROR ? static_cast<long>(id) : -1;
}

// The endpoint id of waveform device `id`, or empty where the system keeps it.
std::wstring InstanceId(bool input, ::UINT id) {
  auto ask = [&](::UINT message, DWORD_PTR a, DWORD_PTR b) {
    const auto device = static_cast<UINT_PTR>(id);
    return input ? ::waveInMessage(reinterpret_cast<::HWAVEIN>(device), message, a, b)
                 : ::waveOutMessage(reinterpret_cast<::HWAVEOUT>(device), message, a, b);
  };
  ULONG bytes = 0;
  if (ask(DRV_QUERYFUNCTIONINSTANCEIDSIZE, reinterpret_cast<DWORD_PTR>(&bytes), 0) != MMSYSERR_NOERROR ||
      bytes < sizeof(wchar_t) || bytes > 64 * 1024)
    return {};
  std::wstring text(bytes / sizeof(wchar_t), L'\0');
  if (ask(DRV_QUERYFUNCTIONINSTANCEID, reinterpret_cast<DWORD_PTR>(text.data()), bytes) != MMSYSERR_NOERROR) return {};
  text.resize(text.find(L'\0') == std::wstring::npos ? text.size() : text.find(L'\0'));
  return text;
}

// The endpoint's friendly name, or empty. Needs COM on the calling thread.
std::wstring FriendlyName(IMMDeviceEnumerator& devices, const std::wstring& endpoint) {
  std::wstring name;
  IMMDevice* device = nullptr;
  if (FAILED(devices.GetDevice(endpoint.c_str(), &device)) || !device) return name;
  IPropertyStore* store = nullptr;
  if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, &store)) && store) {
    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(store->GetValue(kFriendlyName, &value)) && value.vt == VT_LPWSTR && value.pwszVal)
      name = value.pwszVal;
    PropVariantClear(&value);
    store->Release();
  }
  device->Release();
  return name;
}

// Replaces each name with the endpoint's full one where the system has it
// and the short name is the start of it (never a name of another device).
void UseFullNames(bool input, std::vector<AudioDeviceInfo>& list, const std::vector<::UINT>& ids) {
  std::thread worker([&] {
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(com)) return;
    IMMDeviceEnumerator* devices = nullptr;
    if (SUCCEEDED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                     reinterpret_cast<void**>(&devices))) &&
        devices) {
      for (std::size_t k = 0; k < list.size(); ++k) {
        const std::wstring endpoint = InstanceId(input, ids[k]);
        if (endpoint.empty()) continue;
        const std::string full = Utf8FromWide(FriendlyName(*devices, endpoint).c_str());
        if (full.size() > list[k].name.size() && full.compare(0, list[k].name.size(), list[k].name) == 0)
          list[k].name = full;
      }
      devices->Release();
    }
    ::CoUninitialize();
  });
  worker.join();
}

}  // namespace

void ListSystemDevices(AudioDeviceList& list) {
  list.backend = "winmm";
  const long preferredIn = PreferredDevice(true), preferredOut = PreferredDevice(false);
  std::vector<::UINT> inputIds, outputIds;
  for (::UINT i = 0, n = ::waveInGetNumDevs(); i < n; ++i) {
    WAVEINCAPSW caps{};
    if (::waveInGetDevCapsW(i, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
    list.inputs.push_back({Utf8FromWide(caps.szPname), {}, static_cast<long>(i) == preferredIn});
    inputIds.push_back(i);
  }
  for (::UINT i = 0, n = ::waveOutGetNumDevs(); i < n; ++i) {
    WAVEOUTCAPSW caps{};
    if (::waveOutGetDevCapsW(i, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
    list.outputs.push_back({Utf8FromWide(caps.szPname), {}, static_cast<long>(i) == preferredOut});
    outputIds.push_back(i);
  }
  UseFullNames(true, list.inputs, inputIds);
  UseFullNames(false, list.outputs, outputIds);
}

}  // namespace platform
