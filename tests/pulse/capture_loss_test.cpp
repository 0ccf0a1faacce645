// Small buffers on a real server: the server hands over fragments of many
// buffers at once, and every byte must still arrive, in order.
#include <algorithm>
#include <atomic>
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
  // Each buffer holds 16 four-byte frames, a third of a millisecond at 192000 bytes a second, so
  // all three together cover just 1 ms.
  in.SetBufferSize(64);
  std::vector<std::uint8_t> received;
  received.reserve(25u * 192000);
  std::int64_t expectedPosition = 0;
  int misplaced = 0;
  in.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) {
    // Counts a break once, because the expectation then restarts from the reported position:
    // 64-byte buffers at 0, 64, 192 and 256 add one, for the 192 where 128 was due.
    misplaced += in.StreamPosition() != expectedPosition;
    expectedPosition = in.StreamPosition() + size;
    received.insert(received.end(), data, data + size);
  });
  ASSERT_TRUE(in.Open());

  // 20 s of a signal that never repeats, between stretches of silence.
  const std::vector<std::uint8_t> signal = pulse_test::Pattern(20u * 192000, 11);
  // 100 ms of zeros lead in and 200 ms follow, so neither end of the signal sits at the edge of
  // the stream.
  std::vector<std::uint8_t> played(19200 + signal.size() + 38400, 0);
  std::copy(signal.begin(), signal.end(), played.begin() + 19200);
  bool playedOk = false;
  std::atomic<bool> finished{false};
  // Playback gets its own thread because this one must keep running the message loop while pacat
  // plays.
  std::thread player([&] {
    playedOk = pulse_test::PlayWithPacat("orvanta_48k", format, played);
    finished = true;
  });
  pulse_test::RunLoopUntil([&] { return finished.load(); }, 40s);
  // The join must come before playedOk is read: it is a plain bool that the player thread writes.
  player.join();
  ASSERT_TRUE(playedOk) << "pacat could not play into orvanta_48k";
  pulse_test::RunLoopFor(300ms);  // the tail is still on its way
  in.Close();

  EXPECT_EQ(in.DroppedBytes(), 0);
  EXPECT_EQ(misplaced, 0);
  const std::vector<std::uint8_t> head(signal.begin(), signal.begin() + 4096);
  const long at = pulse_test::FindBytes(received, head);
  ASSERT_GE(at, 0) << "the signal's start was not recorded (" << received.size() << " bytes recorded)";
  // Must stay fatal, since the mismatch below reads signal.size() bytes from the match without
  // checking where received ends.
  ASSERT_GE(received.size(), static_cast<std::size_t>(at) + signal.size()) << "the recording ends early";
  const auto start = received.begin() + at;
  const auto differ = std::mismatch(signal.begin(), signal.end(), start).first;
  EXPECT_EQ(differ, signal.end()) << "the signal breaks after " << (differ - signal.begin()) << " bytes";
}

}  // namespace
