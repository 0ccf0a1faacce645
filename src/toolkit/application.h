// The application object: one per program. It opens the window system,
// creates forms from their descriptions, runs the GUI thread's loop and, as
// it is destroyed, destroys its forms.
#pragma once

#include <memory>
#include <string>

#include "form_loader.h"
#include "forms.h"
#include "window_system.h"

namespace toolkit {

class TApplication : public TComponent {
 public:
  TApplication();
  ~TApplication() override;

  // Opens the display through FLTK unless a window system is already set
  // (tests set their own). Throws EToolkitError when there is no display.
  void Initialize();

  // The text of the program's task-bar entry.
  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& title) { title_ = title; }

  // Creates a form of class F owned by the application, sets `reference` to
  // it, then applies the description. The first form becomes the main form.
  // On a description error the form is destroyed and the error rethrown.
  template <class F>
  void CreateForm(const TFormDescription& description, F*& reference) {
    F* form = new F(this);
    reference = form;
    try {
      LoadForm(*form, F::ClassInfo(), description);
    } catch (...) {
      reference = nullptr;
      delete form;
      throw;
    }
    if (!mainForm_) mainForm_ = form;
  }

  TForm* MainForm() const { return mainForm_; }

  // Shows the main form and dispatches posted messages one at a time
  // between user-interface events, until the quit message; answers its code.
  int Run();
  // Ends Run: posts the quit message.
  void Terminate();

 private:
  std::string title_;
  TForm* mainForm_ = nullptr;
  std::unique_ptr<TWindowSystem> ownSystem_;
};

// The program's application object while it exists.
extern TApplication* Application;

}  // namespace toolkit
