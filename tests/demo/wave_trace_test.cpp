// The trace drawn for each full buffer, pixel by pixel on the paint box's
// canvas, with no window.
#include <gtest/gtest.h>

#include <vector>

#include "form1_fixture.h"
#include "platform/audio_faults.h"

using toolkit::clBlack;
using toolkit::clBtnFace;
using toolkit::clWindow;
using toolkit::TColor;

namespace {

class WaveTrace : public Form1Test {
 protected:
  // What column x shows for a stroke of `dy`: the outline on the first and
  // last rows, window colour elsewhere, and the stroke from the middle row
  // towards middle - dy, its end row left out.
  static std::vector<TColor> Column(int H, int dy) {
    std::vector<TColor> c(static_cast<std::size_t>(H), clWindow);
    c.front() = c.back() = clBlack;
    const int mid = H / 2, end = mid - dy, step = dy > 0 ? -1 : 1;
    for (int y = mid; y != end; y += step)
      if (y >= 0 && y < H) c[static_cast<std::size_t>(y)] = clBlack;
    return c;
  }
  std::vector<TColor> ColumnOnScreen(int x) const {
    std::vector<TColor> c;
    for (int y = 0; y < form->wave->Height(); ++y) c.push_back(form->wave->Canvas().Pixel(x, y));
    return c;
  }
  void Draw(std::vector<char>& data) { form->WaveInData(form->WaveIn, data.data(), static_cast<std::int32_t>(data.size())); }
};

struct SampleCase {
  int sample;
  int dy;
};

TEST_F(WaveTrace, StrokeLengthPerSample) {
  const SampleCase cases[] = {
      {128, 0}, {127, -1}, {129, 1}, {191, 32}, {192, 32}, {193, 33}, {64, -32}, {255, 64}, {0, -65},
  };
  for (const SampleCase& c : cases) {
    std::vector<char> data(2048, static_cast<char>(c.sample));
    Draw(data);
    for (int x : {1, 100, 338}) EXPECT_EQ(ColumnOnScreen(x), Column(65, c.dy)) << "sample " << c.sample << " column " << x;
  }
  // Spot checks of the rules in words: 127 and 129 ink the middle row only;
  // 192 runs from row 32 up to row 1; 255 reaches the top edge, 0 the bottom.
  EXPECT_EQ(Column(65, -1)[32], clBlack);
  EXPECT_EQ(Column(65, -1)[33], clWindow);
  EXPECT_EQ(Column(65, 32)[1], clBlack);
  EXPECT_EQ(Column(65, 32)[0], clBlack);  // the outline
}

TEST_F(WaveTrace, AllSilenceLeavesTheOutlinedWindowColourBox) {
  std::vector<char> data(2048, static_cast<char>(128));
  Draw(data);
  for (int y = 0; y < 65; ++y)
    for (int x = 0; x < 340; ++x) {
      const bool border = x == 0 || y == 0 || x == 339 || y == 64;
      ASSERT_EQ(form->wave->Canvas().Pixel(x, y), border ? clBlack : clWindow) << x << "," << y;
    }
}

struct PickCase {
  int width;
  int size;
  int column;
  int byte;
};

// Each column shows exactly one byte: the picked byte holds 192 (an upward
// stroke) and its neighbours 64 (downward), everything else silence.
TEST_F(WaveTrace, EachColumnShowsTheByteItPicks) {
  const PickCase cases[] = {
      {340, 2048, 0, 0},     {340, 2048, 85, 512},    {340, 2048, 170, 1024},
      {340, 2048, 255, 1536}, {340, 2048, 339, 2041}, {7, 11025, 5, 7874},
  };
  for (const PickCase& c : cases) {
    form->wave->SetWidth(c.width);
    form->WaveIn->SetBufferSize(c.size);
    std::vector<char> data(static_cast<std::size_t>(c.size), static_cast<char>(128));
    data[static_cast<std::size_t>(c.byte)] = static_cast<char>(192);
    if (c.byte > 0) data[static_cast<std::size_t>(c.byte - 1)] = 64;
    if (c.byte + 1 < c.size) data[static_cast<std::size_t>(c.byte + 1)] = 64;
    Draw(data);
    std::vector<TColor> want = Column(65, 32);
    if (c.column == 0 || c.column == c.width - 1) want.assign(65, clBlack);  // under the outline
    EXPECT_EQ(ColumnOnScreen(c.column), want) << "W " << c.width << " column " << c.column;
    if (c.column == 0 || c.column == c.width - 1) {
      // The outline hides the stroke; the picked byte still shows one
      // column in: its stroke would be there if the pick were one off.
      EXPECT_EQ(ColumnOnScreen(c.column == 0 ? 1 : c.column - 1), Column(65, 0)) << "W " << c.width;
    }
  }
}

TEST_F(WaveTrace, APartialBufferIsNeitherPlayedNorDrawn) {
  form->WaveOut->Open();
  std::vector<char> partial(2047, 0);
  Draw(partial);
  EXPECT_EQ(form->WaveOut->QueuedCount(), 0);
  for (int x : {0, 100, 339}) EXPECT_EQ(ColumnOnScreen(x), std::vector<TColor>(65, clBtnFace));

  std::vector<char> full(2048, 0);
  Draw(full);
  EXPECT_EQ(form->WaveOut->QueuedCount(), 1);
  EXPECT_EQ(ColumnOnScreen(100), Column(65, -65));
  const std::vector<TColor> before = ColumnOnScreen(100);
  std::vector<char> longer(4096, static_cast<char>(255));
  Draw(longer);
  EXPECT_EQ(form->WaveOut->QueuedCount(), 1);
  EXPECT_EQ(ColumnOnScreen(100), before);
  form->WaveOut->Close();
}

TEST_F(WaveTrace, ANarrowOrEmptyBoxStillDrawsItsOutlineOnly) {
  form->wave->SetWidth(0);
  std::vector<char> data(2048, 0);
  Draw(data);  // nothing to draw into, nothing to crash on
  form->wave->SetWidth(1);
  Draw(data);
  EXPECT_EQ(ColumnOnScreen(0), std::vector<TColor>(65, clBlack));
}

}  // namespace
