// The window system on Windows: native windows, buttons and labels, paint
// boxes that show their canvas through GDI, and the loop's wait in the
// system's own message queue, which the posted messages share.
#pragma once

#include <memory>

#include "window_system.h"

namespace toolkit {

// Throws EToolkitError when the system gives no windows.
std::unique_ptr<TWindowSystem> OpenWin32WindowSystem();

}  // namespace toolkit
