/*
 * Checks drawing on small in-memory canvases by reading pixels back and comparing them with
 * expected positions or colours. Line shapes are compared as whole sets of pixels that differ from
 * the white background, so a stray pixel fails as surely as a missing one. The half-open
 * convention is the common thread: a line leaves out its end point, and a rectangle leaves out its
 * right and bottom coordinates.
 */
#include "toolkit/canvas.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace toolkit {
namespace {

constexpr TColor kBack = clWhite;

std::set<std::pair<int, int>> Inked(const TCanvas& c) {
  std::set<std::pair<int, int>> out;
  for (int y = 0; y < c.Height(); ++y)
    for (int x = 0; x < c.Width(); ++x)
      if (c.Pixel(x, y) != kBack) out.insert({x, y});
  return out;
}

struct LineCase {
  const char* name;
  TPoint from, to;
  std::set<std::pair<int, int>> pixels;
};

TEST(CanvasLineTo, DrawsUpToButNotIncludingTheEndPoint) {
  const LineCase cases[] = {
      {"down", {2, 1}, {2, 4}, {{2, 1}, {2, 2}, {2, 3}}},
      {"up", {2, 4}, {2, 1}, {{2, 4}, {2, 3}, {2, 2}}},
      {"right", {1, 2}, {4, 2}, {{1, 2}, {2, 2}, {3, 2}}},
      {"diagonal", {0, 0}, {3, 3}, {{0, 0}, {1, 1}, {2, 2}}},
      {"one step", {5, 5}, {5, 6}, {{5, 5}}},
      {"no length", {5, 5}, {5, 5}, {}},
      {"clipped above", {1, 2}, {1, -5}, {{1, 2}, {1, 1}, {1, 0}}},
      {"clipped below", {1, 6}, {1, 20}, {{1, 6}, {1, 7}}},
      {"outside", {-3, -3}, {-3, 5}, {}},
  };
  for (const LineCase& c : cases) {
    // A fresh 8 by 8 canvas per case keeps earlier ink out of the comparison. In the case clipped
    // above, the line from y 2 towards -5 leaves ink at y 2, 1 and 0.
    TCanvas canvas(8, 8, kBack);
    canvas.MoveTo(c.from.X, c.from.Y);
    canvas.LineTo(c.to.X, c.to.Y);
    EXPECT_EQ(Inked(canvas), c.pixels) << c.name;
    // The pen ends at the requested point even when that point is undrawn or lies off the canvas.
    EXPECT_EQ(canvas.PenPos().X, c.to.X) << c.name;
    EXPECT_EQ(canvas.PenPos().Y, c.to.Y) << c.name;
  }
}

TEST(CanvasLineTo, UsesThePenColour) {
  TCanvas canvas(4, 4, kBack);
  canvas.Pen.Color = clRed;
  canvas.MoveTo(0, 0);
  canvas.LineTo(0, 3);
  EXPECT_EQ(canvas.Pixel(0, 0), clRed);
  EXPECT_EQ(canvas.Pixel(0, 2), clRed);
  EXPECT_EQ(canvas.Pixel(0, 3), kBack);
}

TEST(CanvasRectangle, OutlinesWithThePenAndFillsWithTheBrushLeavingOutRightAndBottom) {
  TCanvas canvas(8, 6, kBack);
  canvas.Pen.Color = clBlack;
  canvas.Brush.Color = clGreen;
  canvas.Rectangle(1, 1, 5, 4);  // covers x 1..4, y 1..3
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 1 && x <= 4 && y >= 1 && y <= 3;
      const bool edge = inside && (x == 1 || x == 4 || y == 1 || y == 3);
      const TColor expected = edge ? clBlack : inside ? clGreen : kBack;
      EXPECT_EQ(canvas.Pixel(x, y), expected) << x << "," << y;
    }
}

TEST(CanvasRectangle, ClippedToTheCanvasAndEmptyWhenDegenerate) {
  TCanvas canvas(4, 4, kBack);
  canvas.Brush.Color = clGreen;
  canvas.Rectangle(0, 0, 4, 4);  // the whole canvas: outline on its border
  EXPECT_EQ(canvas.Pixel(3, 3), clBlack);
  EXPECT_EQ(canvas.Pixel(1, 2), clGreen);
  // Covers x 2 to 9 and y -10 to 9, so the top, right and bottom edges fall off the canvas and
  // column 3 is interior.
  canvas.Rectangle(2, -10, 10, 10);  // mostly outside: only its left edge shows
  EXPECT_EQ(canvas.Pixel(2, 1), clBlack);
  EXPECT_EQ(canvas.Pixel(3, 1), clGreen);

  TCanvas empty(4, 4, kBack);
  // Left equals right, so the width is zero and not even an outline is drawn.
  empty.Rectangle(1, 1, 1, 3);
  EXPECT_TRUE(Inked(empty).empty());
}

TEST(Canvas, ReportsEveryChange) {
  TCanvas canvas(4, 4, kBack);
  int changes = 0;
  canvas.SetOnChange([&] { ++changes; });
  canvas.MoveTo(0, 0);
  canvas.LineTo(2, 0);
  canvas.Rectangle(0, 0, 2, 2);
  // LineTo and Rectangle report once each, however many pixels they touch; MoveTo changes no pixel
  // and reports nothing.
  EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace toolkit
