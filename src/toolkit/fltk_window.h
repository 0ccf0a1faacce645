// The window system on FLTK: real windows, buttons and labels, paint boxes
// that show their canvas, and the loop's wait in Fl::wait(), woken by every
// PostMessage.
#pragma once

#include <memory>

#include "window_system.h"

namespace toolkit {

// Opens the display named by DISPLAY; throws EToolkitError (one line that
// says how to run on a virtual display) when there is none.
std::unique_ptr<TWindowSystem> OpenFltkWindowSystem();

}  // namespace toolkit
