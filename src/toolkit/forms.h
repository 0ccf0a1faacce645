// TForm: a top-level window with controls and non-visual components, all
// owned by it. Left, Top, Width and Height are the window's outer rectangle;
// the client area is that less a classic frame (kFrame on each side and a
// caption bar of kCaptionBar on top).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "colors.h"
#include "controls.h"
#include "published.h"
#include "window_system.h"

namespace toolkit {

enum TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };

struct TFont {
  std::string Name = "MS Sans Serif";
  int Height = -11;  // negative: character height in pixels, as classic descriptions give it
  TColor Color = clWindowText;
  TSet Style;
};

class TForm : public TComponent {
 public:
  static constexpr int kFrame = 4;
  static constexpr int kCaptionBar = 19;

  explicit TForm(TComponent* owner);
  // Destroys the window, then the controls, then the other components,
  // newest first each time.
  ~TForm() override;

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetLeft(int v) { left_ = v; }
  void SetTop(int v) { top_ = v; }
  void SetWidth(int v) { width_ = v; }
  void SetHeight(int v) { height_ = v; }
  int ClientWidth() const { return width_ - 2 * kFrame; }
  int ClientHeight() const { return height_ - 2 * kFrame - kCaptionBar; }

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& v) { caption_ = v; }
  TColor Color() const { return color_; }
  void SetColor(TColor v) { color_ = v; }
  TFont& Font() { return font_; }
  const TFont& Font() const { return font_; }

  TControl* ActiveControl() const { return activeControl_; }
  void SetActiveControl(TControl* c) { activeControl_ = c; }
  // The metrics the description's positions were made for.
  int PixelsPerInch() const { return pixelsPerInch_; }
  void SetPixelsPerInch(int v) { pixelsPerInch_ = v; }
  int TextHeight() const { return textHeight_; }
  void SetTextHeight(int v) { textHeight_ = v; }

  // Controls in the order of their creation.
  std::vector<TControl*> Controls() const;

  // Called by the loader once the description is applied: where the font
  // measures a text height other than TextHeight, every control's position
  // and size are scaled by the ratio; the form keeps its outer size.
  virtual void Loaded();
  // Scales every control by measured / design, rounding halves away from zero.
  void ScaleControls(int measured, int design);

  // Creates the window (needs a window system) and shows it.
  void Show();
  void Hide();
  bool Visible() const { return visible_; }
  bool HasWindow() const { return window_ != nullptr; }
  // Closing the main form ends the application's loop; another form hides.
  void Close();

  // A control's look changed; the window, if any, redraws it.
  void InvalidateControl(TControl& c);

  static const TClassInfo& ClassInfo();

 private:
  int left_ = 0;
  int top_ = 0;
  int width_ = 320;
  int height_ = 240;
  std::string caption_;
  TColor color_ = clBtnFace;
  TFont font_;
  TControl* activeControl_ = nullptr;
  int pixelsPerInch_ = 96;
  int textHeight_ = 0;  // 0: positions are not tied to a text height
  bool visible_ = false;
  std::unique_ptr<TFormWindow> window_;
};

// MulDiv as classic toolkits scale: value * numerator / denominator,
// rounded to the nearest integer, halves away from zero.
int MulDiv(int value, int numerator, int denominator);

}  // namespace toolkit
