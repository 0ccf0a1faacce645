#include "platform/audio_devices/playback_clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using platform::audio::pulse::PlaybackClock;

// 8-bit mono at 11025 Hz as a whole-period server gets it: 16-bit frames.
constexpr std::uint32_t kRate = 11025;
constexpr std::uint64_t kFrame = 2;
constexpr std::uint64_t kBlock = 4096;     // 2048 frames: 185 759 us
constexpr std::uint64_t kPeriod = 512;     // 256 frames: 23 219 us
constexpr PlaybackClock::Usec kT0 = 1000000;

PlaybackClock Clock() {
  PlaybackClock c;
  c.SetFormat(kRate, kFrame);
  return c;
}

TEST(PlaybackClock, RunsEndWhenTheirBytesRunOutAndPositionsFallDueInThem) {
  PlaybackClock c = Clock();
  EXPECT_EQ(c.ToUsec(kBlock), 185759u);
  EXPECT_EQ(c.ToBytes(100000), 2204u);  // 1102.5 frames: whole ones only

  EXPECT_TRUE(c.Sent(0, kBlock, kT0));               // the first run
  EXPECT_FALSE(c.Sent(kBlock, kBlock, kT0 + 100000)); // written before the first ran out
  EXPECT_EQ(c.End(), kT0 + 2 * 185759);
  EXPECT_EQ(c.ByClock(kT0 + 100000), 2204u);
  EXPECT_EQ(c.DueTime(kBlock, 0, kT0), kT0 + 185759);
  EXPECT_EQ(c.DueTime(kBlock, kBlock, kT0), kT0);  // dropped by a flush: heard now

  const PlaybackClock::Usec later = kT0 + 1000000;
  EXPECT_TRUE(c.Sent(2 * kBlock, kPeriod, later));  // after a pause: a new run
  EXPECT_EQ(c.RunStart(), later);
  EXPECT_EQ(c.DueTime(kBlock, 0, later), later);  // from a run already over
  EXPECT_EQ(c.DueTime(2 * kBlock + kPeriod, 0, later), later + 23219);

  c.TakeBack(kPeriod);
  EXPECT_EQ(c.End(), later);
  c.Dropped();
  EXPECT_EQ(c.End(), 0u);
}

// A whole-period server takes our bytes a period at a time, at the start of
// each of its cycles: a timing answer finds it up to a period ahead of the
// clock, on a grid of periods.
std::uint64_t TakenBy(const PlaybackClock& c, PlaybackClock::Usec at) {
  return (c.ByClock(at) / kPeriod + 1) * kPeriod;
}

TEST(PlaybackClock, LearnsAWholePeriodServersPaceAndFollowsAMissedCycle) {
  PlaybackClock c = Clock();
  c.Sent(0, 10 * kBlock, kT0);
  const PlaybackClock::Usec cautious = PlaybackClock::kBoundUsec + PlaybackClock::kGuardMarginUsec;
  EXPECT_EQ(c.GuardLead(), cautious);  // nothing learned yet

  PlaybackClock::Usec t = kT0;
  for (int i = 0; i < 8; ++i) {
    t += 10000;
    c.NotePace(t, t, TakenBy(c, t));
  }
  ASSERT_TRUE(c.PaceKnown());
  ASSERT_TRUE(c.Grid().Known());
  EXPECT_EQ(c.Grid().Step(), kPeriod);
  EXPECT_GT(c.AheadUsec(), 0);
  EXPECT_LE(c.AheadUsec(), 23219);
  EXPECT_GE(c.GuardLead(), cautious);
  EXPECT_LE(c.GuardLead(), 2 * cautious);

  // The server missed one cycle: from now on it plays a period later.
  const PlaybackClock::Usec start = c.RunStart(), end = c.End();
  t += 10000;
  c.NotePace(t, t, TakenBy(c, t) - kPeriod);
  EXPECT_EQ(c.RunStart(), start + 23219);
  EXPECT_EQ(c.End(), end + 23219);

  // An answer older than the run, or one after the bytes ran out, teaches nothing.
  const int samples = c.PaceSamples();
  c.NotePace(t, c.RunStart() - 1, 0);
  c.NotePace(c.End(), c.End(), TakenBy(c, c.End()));
  EXPECT_EQ(c.PaceSamples(), samples);

  c.RelearnPace();
  EXPECT_FALSE(c.PaceKnown());
  EXPECT_FALSE(c.Grid().Known());
  EXPECT_EQ(c.GuardLead(), cautious);
}

}  // namespace
