/*
 * Setters store the new state, then Invalidate hands the control to its parent form for
 * repainting.
 */
#include "controls.h"

#include "forms.h"

namespace toolkit {

// An owner that is not a form leaves the parent null, and Invalidate then does nothing.
TControl::TControl(TComponent* owner) : TComponent(owner), parent_(dynamic_cast<TForm*>(owner)) {}

void TControl::SetBounds(int left, int top, int width, int height) {
  const bool resized = width != width_ || height != height_;
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  // Runs before Invalidate, so a paint box's canvas already has its new size when the repaint is
  // requested.
  if (resized) Resized();
  Invalidate();
}

void TControl::SetCaption(const std::string& caption) {
  caption_ = caption;
  Invalidate();
}

void TControl::Invalidate() {
  if (parent_) parent_->InvalidateControl(*this);
}

TPaintBox::TPaintBox(TComponent* owner) : TControl(owner) {
  // The virtual call reaches TPaintBox::Resized here, giving the canvas its first 105 x 105
  // pixels.
  SetBounds(0, 0, 105, 105);
  canvas_.SetOnChange([this] { Invalidate(); });
}

void TPaintBox::Resized() {
  // Until something draws, the box shows the form behind it.
  canvas_.Resize(Width(), Height(), Parent() ? Parent()->Color() : clBtnFace);
}

TLabel::TLabel(TComponent* owner) : TControl(owner) { SetBounds(0, 0, 65, 17); }

TBitBtn::TBitBtn(TComponent* owner) : TControl(owner) { SetBounds(0, 0, 75, 25); }

void TBitBtn::Click() {
  if (onClick_) onClick_(this);
}

}  // namespace toolkit
