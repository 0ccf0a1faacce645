// TCanvas: a raster of our own that controls draw on. Coordinates are the
// control's pixels; everything outside 0..Width-1, 0..Height-1 is clipped.
// Lines leave out their end point and rectangles their right and bottom
// edges, so shapes that share an edge do not overdraw it.
#pragma once

#include <functional>
#include <vector>

#include "colors.h"

namespace toolkit {

struct TPen {
  TColor Color = clBlack;  // solid, one pixel wide
};

enum TBrushStyle { bsSolid, bsClear };

struct TBrush {
  TColor Color = clWhite;
  TBrushStyle Style = bsSolid;
};

struct TPoint {
  int X = 0;
  int Y = 0;
};

class TCanvas {
 public:
  TCanvas() = default;
  TCanvas(int width, int height, TColor fill) { Resize(width, height, fill); }

  TPen Pen;
  TBrush Brush;

  int Width() const { return width_; }
  int Height() const { return height_; }
  TPoint PenPos() const { return penPos_; }

  void MoveTo(int x, int y) { penPos_ = {x, y}; }
  // Draws from the pen position towards (x, y) with the pen, leaving out
  // (x, y) itself, and moves the pen there.
  void LineTo(int x, int y);
  // Fills the inside with the brush and outlines with the pen; the right
  // and bottom edges (x2, y2) are outside the shape.
  void Rectangle(int x1, int y1, int x2, int y2);
  // Fills x1..x2-1, y1..y2-1 with the brush, no outline.
  void FillRect(int x1, int y1, int x2, int y2);

  // A pixel outside the raster reads as `outside`.
  TColor Pixel(int x, int y, TColor outside = clBlack) const;
  void SetPixel(int x, int y, TColor c);

  // New size; every pixel becomes `fill`.
  void Resize(int width, int height, TColor fill);

  // Called after every drawing call, so that a window can show the change.
  void SetOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

 private:
  void Plot(int x, int y, TColor c) {
    if (x >= 0 && y >= 0 && x < width_ && y < height_)
      pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)] = c;
  }
  void Changed() {
    if (onChange_) onChange_();
  }

  int width_ = 0;
  int height_ = 0;
  std::vector<TColor> pixels_;
  TPoint penPos_;
  std::function<void()> onChange_;
};

}  // namespace toolkit
