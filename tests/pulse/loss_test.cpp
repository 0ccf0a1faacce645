// Loss on a real server: the server hands over fragments of many small
// buffers at once, and every byte must still arrive, in order.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "pulse_fixture.h"

namespace {

using namespace std::chrono_literals;

TEST_F(PulseTest, TinyBuffersRecordTwentySecondsWithoutABreak) {
  const pulse_test::RawFormat format{"s16le", 48000, 2};
  const int number = pulse_test::InputNumber("orvanta_48k.monitor");
  ASSERT_GE(number, 0) << "the server has no orvanta_48k sink";
  orvanta::TOrvantaIn in(nullptr);
  in.SetDevice(pulse_test::DeviceFor(number));
  in.SetSamples(48000);
  in.SetChannels(2);
  in.SetSampleBits(16);
  in.SetMaxBuffers(3);
  in.SetBufferSize(64);
  std::vector<std::uint8_t> received;
  received.reserve(25u * 192000);
  std::int64_t expectedPosition = 0;
  int misplaced = 0;
  in.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) {
    misplaced += in.StreamPosition() != expectedPosition;
    expectedPosition = in.StreamPosition() + size;
    received.insert(received.end(), data, data + size);
  });
  // pacat records the same monitor beside it, to tell a break of the player's
  // from one of ours.
  pulse_test::Recorder reference("orvanta_48k.monitor", format);
  ASSERT_TRUE(in.Open());

  // 20 s of a signal that never repeats, between stretches of silence.
  const std::vector<std::uint8_t> signal = pulse_test::Pattern(20u * 192000, 11);
  std::vector<std::uint8_t> played(19200 + signal.size() + 38400, 0);
  std::copy(signal.begin(), signal.end(), played.begin() + 19200);
  ASSERT_TRUE(pulse_test::PlayWithPacatWhileLooping("orvanta_48k", format, played, 40s))
      << "pacat could not play into orvanta_48k";
  pulse_test::RunLoopFor(300ms);  // the tail is still on its way
  in.Close();
  const std::vector<std::uint8_t> heard = reference.Stop();

  EXPECT_EQ(in.DroppedBytes(), 0);
  EXPECT_EQ(misplaced, 0);
  const std::vector<std::uint8_t> head(signal.begin(), signal.begin() + 4096);
  const long at = pulse_test::FindBytes(received, head);
  const long ref = pulse_test::FindBytes(heard, head);
  ASSERT_GE(at, 0) << "the signal's start was not recorded (" << received.size() << " bytes recorded)";
  ASSERT_GE(ref, 0) << "pacat did not record the signal's start";
  std::size_t span = std::min(signal.size(), heard.size() - static_cast<std::size_t>(ref));
  ASSERT_GE(received.size(), static_cast<std::size_t>(at) + span) << "the recording ends early";
  const auto mine = received.begin() + at;
  const auto theirs = heard.begin() + ref;
  // Should the player itself fall behind on a busy machine, the server fills
  // the gap as it likes, and not always alike for every stream that records
  // the monitor (PipeWire: one stream sees the break a period, 1024 bytes
  // here, before another): then the signal is compared up to a little
  // before the player's first break.
  constexpr std::size_t kBreakSlack = 8192;  // 43 ms, a few periods of any server
  const auto intact = std::mismatch(signal.begin(), signal.begin() + static_cast<long>(span), theirs).first;
  if (intact != signal.begin() + static_cast<long>(span)) {
    const auto broken = static_cast<std::size_t>(intact - signal.begin());
    span = broken - std::min(broken, kBreakSlack);
    std::printf("note: the player broke the signal after %zu bytes (the machine is busy); compared up to %zu\n",
                broken, span);
  }
  const auto differ = std::mismatch(signal.begin(), signal.begin() + static_cast<long>(span), mine).first;
  EXPECT_EQ(differ, signal.begin() + static_cast<long>(span))
      << "the recording breaks after " << (differ - signal.begin()) << " bytes of the signal";
}

TEST_F(PulseTest, AGapBetweenTwoBlocksIsCountedWithItsSilence) {
  const int number = pulse_test::OutputNumber("orvanta_48k");
  ASSERT_GE(number, 0) << "the server has no orvanta_48k sink";
  orvanta::TOrvantaOut out(nullptr);
  out.SetDevice(pulse_test::DeviceFor(number));
  out.SetSamples(48000);
  out.SetChannels(2);
  out.SetSampleBits(16);
  int done = 0;
  out.SetOnDone([&](orvanta::TObject*) { ++done; });
  ASSERT_TRUE(out.Open());
  const std::vector<char> tenth(19200, 0x11);
  // Three blocks queued at once play back to back: no gap.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(out.Play(tenth.data(), static_cast<std::int32_t>(tenth.size())));
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return done == 3; }, 5s));
  pulse_test::RunLoopFor(400ms);
  EXPECT_EQ(out.Underruns(), 0);
  // The device has run dry: the next block ends a gap of at least 0.4 s.
  ASSERT_TRUE(out.Play(tenth.data(), static_cast<std::int32_t>(tenth.size())));
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return done == 4; }, 5s));
  EXPECT_EQ(out.Underruns(), 1);
  EXPECT_GE(out.SilenceBytes(), 4 * 19200);
  EXPECT_LE(out.SilenceBytes(), 10 * 19200);
  out.Close();
}

}  // namespace
