// Which stream bytes of a playback stream are the service's, when silence
// of our own sits between them.
#include "platform/audio_devices/heard_marks.h"

#include <gtest/gtest.h>

namespace {

using platform::audio::HeardMarks;

// Writes of 100 stream bytes: all the service's, half, none, all.
TEST(HeardMarks, CountsOnlyTheServiceBytesAmongThoseHeard) {
  HeardMarks marks;
  marks.Wrote(100, 100);
  marks.Wrote(200, 150);  // 50 of the service's, then 50 of silence
  marks.Wrote(300, 150);
  marks.Wrote(400, 250);
  const struct {
    std::uint64_t heard, handed;
  } cases[] = {{0, 0},     {60, 60},   {100, 100}, {149, 149}, {150, 150}, {199, 150},
               {250, 150}, {300, 150}, {320, 170}, {400, 250}, {900, 250}};
  for (const auto& c : cases) EXPECT_EQ(marks.HandedBefore(c.heard), c.handed) << "heard " << c.heard;
}

TEST(HeardMarks, AResetCountsEverythingWrittenAsHeard) {
  HeardMarks marks;
  marks.Wrote(100, 100);
  marks.Wrote(200, 200);
  EXPECT_EQ(marks.HandedBefore(50), 50u);
  marks.Reset(200, 200);
  EXPECT_EQ(marks.HandedBefore(60), 200u);  // still on its way when dropped
  marks.Wrote(300, 200);                   // silence after the flush
  marks.Wrote(400, 260);
  EXPECT_EQ(marks.HandedBefore(300), 200u);
  EXPECT_EQ(marks.HandedBefore(350), 250u);
  EXPECT_EQ(marks.HandedBefore(400), 260u);
}

// Nothing heard for many writes (a stalled graph): the marks run full, and
// what they tell stays within what was handed out.
TEST(HeardMarks, ManyWritesUnheardStayBoundedAndEndWhole) {
  HeardMarks marks;
  std::uint64_t stream = 0, handed = 0;
  for (int i = 0; i < 1000; ++i) {
    stream += 64;
    handed += i % 3 ? 64 : 16;
    marks.Wrote(stream, handed);
  }
  std::uint64_t last = 0;
  for (std::uint64_t heard = 0; heard <= stream; heard += 1000) {
    const std::uint64_t h = marks.HandedBefore(heard);
    EXPECT_GE(h, last);
    EXPECT_LE(h, heard);
    last = h;
  }
  EXPECT_EQ(marks.HandedBefore(stream), handed);
}

}  // namespace
