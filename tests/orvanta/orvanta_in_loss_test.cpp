// A GUI thread that falls behind the device: what waits in the device's
// buffer, what is lost when it overflows, and how the component tells.
#include <gtest/gtest.h>

#include "capture_fixture.h"
#include "platform/audio_service.h"

using namespace orvanta;

namespace {

struct Behind {
  const char* name;
  int rate, channels, bits;
  int stallMs;  // the clock runs on while no message is handled
};

void PrintTo(const Behind& c, std::ostream* os) { *os << c.name; }

class FallingBehind : public CaptureTest, public ::testing::WithParamInterface<Behind> {
 protected:
  // Handles messages until none is left: each handled buffer goes back to
  // the device and may at once take what waited for it.
  static void CatchUp() {
    while (platform::ProcessMessages() > 0) {
    }
  }
};

TEST_P(FallingBehind, LosesOnlyTheOverflowAndSaysWhereAndHowMuch) {
  const Behind& c = GetParam();
  const int frame = c.channels * c.bits / 8;
  const std::int64_t byteRate = static_cast<std::int64_t>(c.rate) * frame;
  const std::int64_t due = byteRate * c.stallMs / 1000;
  const std::vector<char> input = UseInputPattern(static_cast<std::size_t>(due + byteRate));
  in->SetSamples(c.rate);
  in->SetChannels(c.channels);
  in->SetSampleBits(c.bits);
  in->SetMaxBuffers(2);
  in->SetBufferSize(64);
  std::vector<std::int64_t> positions;
  onData = [&](char*, std::int32_t) { positions.push_back(in->StreamPosition()); };
  ASSERT_TRUE(in->Open());
  platform::ProcessMessages();

  platform::audio::virtual_clock::Advance(std::chrono::milliseconds(c.stallMs));
  CatchUp();

  // The two buffers were filled first; the device's buffer kept the newest
  // bytes; whatever fitted in neither is lost, in one gap after the buffers.
  const auto ring = static_cast<std::int64_t>(platform::InputDeviceBufferBytes(BuildPcmFormat(c.channels, c.rate, c.bits).Format));
  const std::int64_t lost = std::max<std::int64_t>(0, due - 128 - ring);
  EXPECT_EQ(in->DroppedBytes(), lost);
  ASSERT_EQ(static_cast<std::int64_t>(received.size()), (due - lost) / 64 * 64);
  EXPECT_TRUE(std::equal(received.begin(), received.begin() + 128, input.begin()));
  EXPECT_TRUE(std::equal(received.begin() + 128, received.end(), input.begin() + 128 + lost));
  ASSERT_GE(positions.size(), 3u);
  EXPECT_EQ(positions[1], 64);
  EXPECT_EQ(positions[2], 128 + lost);
  for (std::size_t i = 3; i < positions.size(); ++i) ASSERT_EQ(positions[i], positions[i - 1] + 64) << i;

  // Once caught up, recording goes on in order with nothing more lost.
  const std::size_t before = received.size();
  Run(250);
  EXPECT_EQ(in->DroppedBytes(), lost);
  EXPECT_GT(received.size(), before);
  EXPECT_TRUE(std::equal(received.begin() + 128, received.end(), input.begin() + 128 + lost));

  // The counter starts again at the next open.
  in->Close();
  in->Open();
  EXPECT_EQ(in->DroppedBytes(), 0);
  EXPECT_EQ(in->StreamPosition(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, FallingBehind,
    ::testing::Values(
        // 8000 one-byte frames a second; the device holds 8192 bytes besides the two buffers.
        Behind{"well_within_the_device_buffer", 8000, 1, 8, 500},
        Behind{"exactly_filling_it", 8000, 1, 8, 1040},
        Behind{"eight_bytes_over", 8000, 1, 8, 1041},
        Behind{"three_seconds_behind", 8000, 1, 8, 3000},
        // 48 kHz stereo 16-bit: a second of it, lost in whole frames.
        Behind{"stereo_16_bit_within", 48000, 2, 16, 900},
        Behind{"stereo_16_bit_over", 48000, 2, 16, 1500}),
    [](const auto& info) { return std::string(info.param.name); });

// Short stalls again and again, each within the device's buffer: nothing is
// lost however often it happens, and the sizes OnData sees do not change.
TEST_F(CaptureTest, RepeatedShortStallsLoseNothing) {
  const std::vector<char> input = UseInputPattern(80000);
  in->SetSamples(8000);
  in->SetMaxBuffers(3);
  in->SetBufferSize(100);
  in->Open();
  platform::ProcessMessages();
  for (int i = 0; i < 8; ++i) {
    platform::audio::virtual_clock::Advance(std::chrono::milliseconds(700));
    platform::ProcessMessages();
    Run(200);
  }
  EXPECT_EQ(in->DroppedBytes(), 0);
  EXPECT_EQ(Count("data 100"), static_cast<int>(received.size() / 100));
  EXPECT_EQ(received.size(), 8u * 900 * 8 / 100 * 100);
  EXPECT_TRUE(std::equal(received.begin(), received.end(), input.begin()));
}

// An overrun notification carries the device's running total of lost bytes:
// handled again, out of turn or with a figure from the past, it changes
// neither DroppedBytes nor where the next buffers begin.
TEST_F(CaptureTest, ANotificationOfLossSeenBeforeCountsNothing) {
  UseInputPattern(80000);
  in->SetSamples(8000);
  in->SetMaxBuffers(2);
  in->SetBufferSize(64);
  std::vector<std::int64_t> positions;
  onData = [&](char*, std::int32_t) { positions.push_back(in->StreamPosition()); };
  std::vector<platform::MSG> overruns;
  auto catchUp = [&] {
    platform::MSG m;
    while (platform::PeekMessage(m, true)) {
      if (m.message == platform::MM_WIM_OVERRUN) overruns.push_back(m);
      platform::DispatchMessage(m);
    }
  };
  ASSERT_TRUE(in->Open());
  platform::ProcessMessages();
  for (int stall = 0; stall < 2; ++stall) {  // each overflows the device's buffer
    platform::audio::virtual_clock::Advance(std::chrono::milliseconds(1500));
    catchUp();
  }
  ASSERT_EQ(overruns.size(), 2u);
  const std::int64_t lost = in->DroppedBytes();
  EXPECT_GT(lost, overruns[0].lParam);
  EXPECT_GT(overruns[0].lParam, 0);

  const platform::LPARAM stale[] = {overruns[0].lParam, overruns[1].lParam, 0, -1,
                                    static_cast<platform::LPARAM>(lost - overruns[0].lParam)};
  for (int i = 0; i < 2; ++i) platform::DispatchMessage(overruns[static_cast<std::size_t>(i)]);
  for (platform::LPARAM figure : stale) {
    TMessage m{platform::MM_WIM_OVERRUN, overruns[1].wParam, figure, 0};
    in->WndProc(m);
  }
  EXPECT_EQ(in->DroppedBytes(), lost);

  Run(200);
  EXPECT_EQ(in->DroppedBytes(), lost);
  // Every byte is delivered or lost: the gaps between buffers add up to
  // the loss, with none after the replays.
  std::int64_t gaps = 0;
  for (std::size_t i = 1; i < positions.size(); ++i) gaps += positions[i] - (positions[i - 1] + 64);
  EXPECT_EQ(gaps, lost);
  EXPECT_EQ(positions.back(), static_cast<std::int64_t>(received.size()) - 64 + lost);
}

// A gap that the server reports (bytes lost on the way) ends the buffer
// being filled where it falls: every byte delivered sits at its true place
// in the stream, and the positions count the gap exactly once.
struct Gap {
  const char* name;
  int beforeMs;  // recorded before the gap (8 bytes a millisecond)
  std::size_t gap;
  int afterMs;   // device time after it, the gap's own bytes included
  std::vector<std::int64_t> positions, sizes;
};

void PrintTo(const Gap& c, std::ostream* os) { *os << c.name; }

class ServerGap : public CaptureTest, public ::testing::WithParamInterface<Gap> {};

TEST_P(ServerGap, EndsTheBufferWhereItFellAndCountsItOnce) {
  const Gap& c = GetParam();
  const std::vector<char> input = UseInputPattern(8000);
  in->SetSamples(8000);
  in->SetMaxBuffers(4);
  in->SetBufferSize(64);
  std::vector<std::int64_t> positions, sizes;
  onData = [&](char* data, std::int32_t size) {
    positions.push_back(in->StreamPosition());
    sizes.push_back(size);
    EXPECT_TRUE(std::equal(data, data + size, input.begin() + in->StreamPosition()))
        << "buffer at " << in->StreamPosition() << " holds other bytes";
  };
  ASSERT_TRUE(in->Open());
  platform::ProcessMessages();
  Run(c.beforeMs);
  platform::audio::virtual_clock::LoseInputOnTheWay(c.gap);
  Run(c.afterMs);
  EXPECT_EQ(positions, c.positions);
  EXPECT_EQ(sizes, c.sizes);
  EXPECT_EQ(in->DroppedBytes(), static_cast<std::int64_t>(c.gap));
}

INSTANTIATE_TEST_SUITE_P(
    Where, ServerGap,
    ::testing::Values(Gap{"inside_a_buffer", 4, 16, 12, {0, 48}, {32, 64}},
                      Gap{"where_a_buffer_ends", 8, 16, 10, {0, 80}, {64, 64}},
                      Gap{"before_the_first_byte", 0, 16, 10, {16}, {64}},
                      Gap{"longer_than_a_buffer", 2, 200, 35, {0, 216}, {16, 64}}),
    [](const auto& info) { return std::string(info.param.name); });

// A device that dies while bytes wait in its buffer for a buffer of ours:
// they can no longer be delivered, so they count as lost.
TEST_F(CaptureTest, ADeviceThatFailsCountsWhatWaitedInItsBufferAsLost) {
  in->SetRecoveryTime(0);
  in->SetSamples(8000);
  in->SetMaxBuffers(2);
  in->SetBufferSize(64);
  ASSERT_TRUE(in->Open());
  platform::ProcessMessages();
  // 800 bytes are due: both buffers fill and come back, unhandled, and the
  // rest waits in the device's buffer.
  platform::audio::virtual_clock::Advance(std::chrono::milliseconds(100));
  platform::audio::virtual_clock::FailOpenStreams("gone");
  while (platform::ProcessMessages() > 0) {
  }
  EXPECT_EQ(received.size(), 128u);
  EXPECT_EQ(in->DroppedBytes(), 800 - 128);
}

// Bytes that wait in the device's buffer when the component closes are
// neither delivered nor counted as lost, and the next open starts clean.
TEST_F(CaptureTest, CloseEmptiesTheDeviceBuffer) {
  in->SetBufferSize(64);
  in->Open();
  platform::ProcessMessages();
  platform::audio::virtual_clock::Advance(std::chrono::milliseconds(2000));
  in->Close();
  platform::ProcessMessages();
  EXPECT_EQ(received.size(), 0u);  // the late notifications are ignored
  EXPECT_EQ(in->DroppedBytes(), 0);
  received.clear();
  in->Open();
  platform::ProcessMessages();
  Run(100);
  EXPECT_EQ(in->DroppedBytes(), 0);
  EXPECT_EQ(received.size(), 768u);
}

}  // namespace
