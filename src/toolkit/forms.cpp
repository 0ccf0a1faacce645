/*
 * Carries a form through its life: scaling its controls to the font in use, showing and hiding it,
 * and destroying what it owns. All window work goes through one window system shared by the
 * process, which must be set before the first Show. That Show creates the window; Hide keeps it
 * for the next one.
 */
#include "forms.h"

#include "application.h"

namespace toolkit {

namespace {
TWindowSystem* currentSystem = nullptr;
}

TWindowSystem* WindowSystem() { return currentSystem; }
void SetWindowSystem(TWindowSystem* system) { currentSystem = system; }

int MulDiv(int value, int numerator, int denominator) {
  const long long p = static_cast<long long>(value) * numerator;
  // The denominator must be positive. MulDiv(-5, 1, 2) has p = -5 and half = 1, so -6 / 2 gives
  // -3.
  const long long half = denominator / 2;
  return static_cast<int>(p >= 0 ? (p + half) / denominator : (p - half) / denominator);
}

TForm::TForm(TComponent* owner) : TComponent(owner) {}

TForm::~TForm() {
  window_.reset();
  // A separate list, so that deleting controls cannot disturb the iteration.
  std::vector<TControl*> controls = Controls();
  for (auto it = controls.rbegin(); it != controls.rend(); ++it) delete *it;
  DestroyComponents();
}

std::vector<TControl*> TForm::Controls() const {
  std::vector<TControl*> out;
  for (int i = 0; i < ComponentCount(); ++i)
    if (auto* c = dynamic_cast<TControl*>(Components(i))) out.push_back(c);
  return out;
}

void TForm::Loaded() {
  if (textHeight_ <= 0 || !WindowSystem()) return;
  const int measured = WindowSystem()->TextHeight(font_);
  // textHeight_ keeps the design height, so a second call would scale again.
  if (measured > 0 && measured != textHeight_) ScaleControls(measured, textHeight_);
}

void TForm::ScaleControls(int measured, int design) {
  for (TControl* c : Controls())
    c->SetBounds(MulDiv(c->Left(), measured, design), MulDiv(c->Top(), measured, design),
                 MulDiv(c->Width(), measured, design), MulDiv(c->Height(), measured, design));
}

void TForm::Show() {
  if (!window_) {
    if (!WindowSystem()) throw EToolkitError("no window system: the application was not initialised");
    window_ = WindowSystem()->CreateFormWindow(*this);
  }
  window_->Show();
  visible_ = true;
}

void TForm::Hide() {
  if (window_) window_->Hide();
  visible_ = false;
}

void TForm::Close() {
  if (Application && Application->MainForm() == this)
    Application->Terminate();
  else
    Hide();
}

void TForm::InvalidateControl(TControl& c) {
  if (window_) window_->Invalidate(c);
}

}  // namespace toolkit
