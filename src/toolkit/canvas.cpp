/*
 * Shapes are drawn with Plot into one row-major array of pixels, using the colours held in Pen and
 * Brush. Plot drops points outside the raster, so the loops here need no clipping of their own.
 * Changed follows the last pixel of a shape, so a listener sees it complete.
 */
#include "canvas.h"

#include <algorithm>
#include <cstdlib>

namespace toolkit {

void TCanvas::LineTo(int x, int y) {
  // Bresenham from the pen position; the loop stops before the end point.
  int x0 = penPos_.X, y0 = penPos_.Y;
  const int dx = std::abs(x - x0), sx = x0 < x ? 1 : -1;
  const int dy = -std::abs(y - y0), sy = y0 < y ? 1 : -1;
  // From (0,0) to (3,1) err starts at 3 - 1 = 2, and the loop plots (0,0), (1,0) and (2,1).
  int err = dx + dy;
  while (x0 != x || y0 != y) {
    Plot(x0, y0, Pen.Color);
    // Both tests use the error from before either step, so one pass can move diagonally.
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
  penPos_ = {x, y};
  Changed();
}

void TCanvas::Rectangle(int x1, int y1, int x2, int y2) {
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  // An empty rectangle neither draws nor notifies.
  if (x2 - x1 < 1 || y2 - y1 < 1) return;
  if (Brush.Style == bsSolid)
    for (int y = y1 + 1; y < y2 - 1; ++y)
      for (int x = x1 + 1; x < x2 - 1; ++x) Plot(x, y, Brush.Color);
  for (int x = x1; x < x2; ++x) {
    Plot(x, y1, Pen.Color);
    Plot(x, y2 - 1, Pen.Color);
  }
  for (int y = y1; y < y2; ++y) {
    Plot(x1, y, Pen.Color);
    Plot(x2 - 1, y, Pen.Color);
  }
  Changed();
}

void TCanvas::FillRect(int x1, int y1, int x2, int y2) {
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  if (Brush.Style == bsSolid)
    for (int y = y1; y < y2; ++y)
      for (int x = x1; x < x2; ++x) Plot(x, y, Brush.Color);
  Changed();
}

TColor TCanvas::Pixel(int x, int y, TColor outside) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return outside;
  return pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)];
}

void TCanvas::SetPixel(int x, int y, TColor c) {
  Plot(x, y, c);
  Changed();
}

void TCanvas::Resize(int width, int height, TColor fill) {
  // Clamped before the casts below, where a negative size would become a huge count.
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  pixels_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), fill);
  Changed();
}

}  // namespace toolkit
