// What the toolkit needs from a window system: a window per form, text
// measurement and a way to wait. FLTK provides the real one (fltk_window.h);
// without one, forms live without windows, which is how tests use them.
#pragma once

#include <memory>
#include <stdexcept>

namespace toolkit {

// A failure the program cannot go on from (no display); what() is one line.
class EToolkitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TForm;
class TControl;
struct TFont;

// A form's window on screen. Destroying it destroys every widget in it.
class TFormWindow {
 public:
  virtual ~TFormWindow() = default;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // The control's look changed (a paint box's raster, a caption).
  virtual void Invalidate(TControl& control) = 0;
};

class TWindowSystem {
 public:
  virtual ~TWindowSystem() = default;
  virtual std::unique_ptr<TFormWindow> CreateFormWindow(TForm& form) = 0;
  // The height in pixels of a line of text in `font`.
  virtual int TextHeight(const TFont& font) = 0;
  // Handles pending user-interface events; with `block`, first waits until
  // there is one or a message is posted to the GUI thread's queue.
  virtual void Wait(bool block) = 0;
};

// The window system in use; null when there is none.
TWindowSystem* WindowSystem();
void SetWindowSystem(TWindowSystem* system);

}  // namespace toolkit
