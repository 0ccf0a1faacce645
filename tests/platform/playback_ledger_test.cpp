#include "platform/audio_devices/playback_ledger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

using platform::audio::pulse::PlaybackLedger;

struct SilenceCase {
  const char* name;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;  // at, length; in order
  std::uint64_t givenBack;  // taken off the newest gap afterwards
  // Heard so far (never going back), and how much of it was our silence.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> heard;
};

const SilenceCase kSilence[] = {
    {"a frame that completes an odd header", {{101, 1}}, 0, {{100, 0}, {101, 0}, {102, 1}, {500, 1}}},
    {"the guard's pieces of silence make one gap", {{1000, 66}, {1066, 66}}, 0, {{1000, 0}, {1100, 100}, {2000, 132}}},
    {"gaps apart, heard one after the other", {{100, 10}, {300, 20}}, 0, {{105, 5}, {200, 10}, {310, 20}, {400, 30}}},
    {"silence given back before it was heard", {{1000, 132}}, 66, {{1050, 50}, {1066, 66}, {5000, 66}}},
    {"all of it given back", {{1000, 132}}, 132, {{5000, 0}}},
};

TEST(PlaybackLedger, TellsTheSilenceWeWroteFromTheServicesBytes) {
  for (const SilenceCase& c : kSilence) {
    SCOPED_TRACE(c.name);
    PlaybackLedger ledger;
    for (auto [at, length] : c.gaps) EXPECT_TRUE(ledger.AddGap(at, length));
    ledger.ShortenNewest(c.givenBack);
    for (auto [heard, silence] : c.heard) EXPECT_EQ(ledger.SilenceBefore(heard), silence) << "heard " << heard;
  }
}

TEST(PlaybackLedger, AFullGapRingRefusesUntilGapsAreHeard) {
  PlaybackLedger ledger;
  for (std::size_t i = 0; i < PlaybackLedger::kGaps; ++i) ASSERT_TRUE(ledger.AddGap(i * 10, 1));
  EXPECT_FALSE(ledger.AddGap(PlaybackLedger::kGaps * 10, 1));
  EXPECT_TRUE(ledger.AddGap(PlaybackLedger::kGaps * 10 - 9, 1));  // still extends the newest
  EXPECT_EQ(ledger.SilenceBefore(25), 3u);                       // three gaps heard and retired
  EXPECT_TRUE(ledger.AddGap(PlaybackLedger::kGaps * 10, 1));
  ASSERT_NE(ledger.Newest(), nullptr);
  EXPECT_EQ(ledger.Newest()->at, PlaybackLedger::kGaps * 10);
}

TEST(PlaybackLedger, KeepsHeaderEndsUntilHeardAndTheNewestWhenFull) {
  PlaybackLedger ledger;
  EXPECT_FALSE(ledger.HasEnds());
  ledger.NoteEnd(100);
  ledger.NoteEnd(100);  // a header of no bytes ends where the last did
  ledger.NoteEnd(200);
  ledger.ForgetEndsUpTo(150);
  ASSERT_TRUE(ledger.HasEnds());
  EXPECT_EQ(ledger.OldestEnd(), 200u);
  ledger.ForgetEndsUpTo(200);
  EXPECT_FALSE(ledger.HasEnds());

  // Full: the newest entry follows the newest end, so the last header is
  // still asked for.
  for (std::uint64_t i = 1; i <= PlaybackLedger::kEnds + 5; ++i) ledger.NoteEnd(i * 10);
  ledger.ForgetEndsUpTo((PlaybackLedger::kEnds - 1) * 10);
  ASSERT_TRUE(ledger.HasEnds());
  EXPECT_EQ(ledger.OldestEnd(), (PlaybackLedger::kEnds + 5) * 10);
}

}  // namespace
