// Where device changes come from on Windows. With ORVANTA_AUDIO set, our own
// service serves (the virtual device) and its backend is watched. Otherwise
// the system's endpoint notifications are: they arrive on the system's
// threads, and each only posts. The registration lives on a thread of our
// own, which holds its COM state, so that the GUI thread's stays as the
// program set it.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "audio_backend.h"

// After ours: <windows.h> turns many of our names into macros.
#include <windows.h>
#include <objbase.h>
#include <mmdeviceapi.h>
#undef PostMessage
#undef SendMessage

namespace platform {
namespace {

// As audio_service_win.cpp chooses: the system's service unless asked.
bool SystemServes() {
  const char* asked = std::getenv("ORVANTA_AUDIO");
  return !asked || !*asked || !std::strcmp(asked, "winmm");
}

class EndpointNotices final : public IMMNotificationClient {
 public:
  // Once this returns, the function it replaced is never called again.
  void Set(std::function<void()> changed) {
    std::lock_guard<std::mutex> g(lock_);
    changed_ = std::move(changed);
  }

  // Not counted: the watch owns it, and unregisters it before it goes.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
      *out = static_cast<IMMNotificationClient*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return Tell(); }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return Tell(); }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return Tell(); }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override { return Tell(); }
  // Volumes and formats change often and leave the list as it was.
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

 private:
  HRESULT Tell() {
    std::lock_guard<std::mutex> g(lock_);
    if (changed_) changed_();
    return S_OK;
  }

  std::mutex lock_;
  std::function<void()> changed_;
};

class SystemWatch {
 public:
  void Watch(std::function<void()> changed) {
    const bool stop = !changed;
    notices_.Set(std::move(changed));
    if (stop) {
      End();
    } else if (!thread_.joinable()) {
      ending_ = false;
      thread_ = std::thread([this] { Run(); });
    }
  }

 private:
  void End() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> g(lock_);
      ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void Run() {
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
    IMMDeviceEnumerator* devices = nullptr;
    if (SUCCEEDED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                     reinterpret_cast<void**>(&devices))) &&
        devices) {
      const bool registered = SUCCEEDED(devices->RegisterEndpointNotificationCallback(&notices_));
      {
        std::unique_lock<std::mutex> g(lock_);
        wake_.wait(g, [this] { return ending_; });
      }
      if (registered) devices->UnregisterEndpointNotificationCallback(&notices_);
      devices->Release();
    }
    ::CoUninitialize();
  }

  EndpointNotices notices_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool ending_ = false;
};

SystemWatch& TheSystemWatch() {
  static auto* watch = new SystemWatch;  // never destroyed: its thread may outlive main's statics
  return *watch;
}

}  // namespace

void WatchDeviceSource(std::function<void()> changed) {
  if (!changed) {  // whichever was watched
    TheSystemWatch().Watch({});
    audio::WatchCurrentBackend({});
  } else if (SystemServes()) {
    TheSystemWatch().Watch(std::move(changed));
  } else {
    audio::WatchCurrentBackend(std::move(changed));
  }
}

}  // namespace platform
