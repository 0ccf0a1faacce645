#include "application.h"

#ifdef _WIN32
#include "win32_window.h"
#else
#include "fltk_window.h"
#endif
#include "platform/messages.h"

namespace toolkit {

TApplication* Application = nullptr;

TApplication::TApplication() : TComponent(nullptr) { Application = this; }

TApplication::~TApplication() {
  // The forms go first: their windows belong to the window system.
  DestroyComponents();
  if (ownSystem_) {
    SetWindowSystem(nullptr);
    ownSystem_.reset();
  }
  if (Application == this) Application = nullptr;
}

void TApplication::Initialize() {
  if (WindowSystem()) return;
#ifdef _WIN32
  ownSystem_ = OpenWin32WindowSystem();
#else
  ownSystem_ = OpenFltkWindowSystem();  // throws when there is no display
#endif
  SetWindowSystem(ownSystem_.get());
}

int TApplication::Run() {
  if (!WindowSystem()) throw EToolkitError("no window system: call Initialize first");
  if (mainForm_) mainForm_->Show();
  for (;;) {
    platform::MSG m;
    if (platform::PeekMessage(m, true)) {
      if (m.message == platform::WM_QUIT) return static_cast<int>(m.wParam);
      platform::DispatchMessage(m);
      WindowSystem()->Wait(false);  // let user-interface events in between
    } else {
      WindowSystem()->Wait(true);
    }
  }
}

void TApplication::Terminate() { platform::PostQuitMessage(0); }

}  // namespace toolkit
