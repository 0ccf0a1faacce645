// The controls a form holds: a paint box, a label and a button. A control's
// owner is its form, which is also its parent; positions are pixels of the
// form's client area.
#pragma once

#include <functional>
#include <string>

#include "canvas.h"
#include "published.h"

namespace toolkit {

class TForm;

using TNotifyEvent = std::function<void(TObject* sender)>;

class TControl : public TComponent {
 public:
  explicit TControl(TComponent* owner);

  TForm* Parent() const { return parent_; }

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetLeft(int v) { SetBounds(v, top_, width_, height_); }
  void SetTop(int v) { SetBounds(left_, v, width_, height_); }
  void SetWidth(int v) { SetBounds(left_, top_, v, height_); }
  void SetHeight(int v) { SetBounds(left_, top_, width_, v); }
  void SetBounds(int left, int top, int width, int height);

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);

  static const TClassInfo& ClassInfo();

 protected:
  virtual void Resized() {}
  void Invalidate();

 private:
  TForm* parent_;
  int left_ = 0;
  int top_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::string caption_;
};

// A box to draw in. It keeps what was drawn on its canvas; a size change
// clears the canvas to the form's colour.
class TPaintBox : public TControl {
 public:
  explicit TPaintBox(TComponent* owner);
  TCanvas& Canvas() { return canvas_; }
  const TCanvas& Canvas() const { return canvas_; }
  static const TClassInfo& ClassInfo();

 protected:
  void Resized() override;

 private:
  TCanvas canvas_;
};

class TLabel : public TControl {
 public:
  explicit TLabel(TComponent* owner);
  static const TClassInfo& ClassInfo();
};

// A push button. (A picture beside the caption is not supported.)
class TBitBtn : public TControl {
 public:
  explicit TBitBtn(TComponent* owner);

  int TabOrder() const { return tabOrder_; }
  void SetTabOrder(int v) { tabOrder_ = v; }
  const TNotifyEvent& OnClick() const { return onClick_; }
  void SetOnClick(TNotifyEvent handler) { onClick_ = std::move(handler); }
  // What a press of the button does: fires OnClick when assigned.
  void Click();

  static const TClassInfo& ClassInfo();

 private:
  int tabOrder_ = -1;
  TNotifyEvent onClick_;
};

}  // namespace toolkit
