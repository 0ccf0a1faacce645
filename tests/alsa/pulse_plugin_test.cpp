// The alsa backend through libasound's pulse plugin to the private server
// that the test command starts: bit-exact u8 at 11025 Hz both ways, against
// pacat on the other side of the server's null sinks.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "alsa_fixture.h"
#include "orvanta/orvanta.h"
#include "platform/audio_devices/alsa_stall.h"
#include "pulse/pulse_support.h"

namespace {

using namespace std::chrono_literals;

const pulse_test::RawFormat kFormat{"u8", 11025, 1};

class PulsePlugin : public AlsaTest {
 protected:
  void SetUp() override {
    AlsaTest::SetUp();
    if (pulse_test::SharedServer().empty())
      GTEST_SKIP() << "PULSE_SERVER is not set (start one with scripts/pulse-server.sh)";
    UseConfiguration(std::string(R"(
pcm.!default {
  type asym
  playback.pcm { type pulse device "orvanta_out" )") +
                     PlaybackOptions() + R"( }
  capture.pcm { type pulse device "orvanta_in.monitor" }
}
)");
    if (!DefaultOpens()) GTEST_SKIP() << "libasound cannot open its pulse plugin here (libasound2-plugins, aplay)";
  }
  virtual const char* PlaybackOptions() const { return ""; }
};

// The plugin told to report a stream that ran dry as an xrun (it keeps
// quiet by default).
class PulsePluginReportingUnderruns : public PulsePlugin {
 protected:
  const char* PlaybackOptions() const override { return "handle_underrun true"; }
};

TEST_F(PulsePlugin, RecordsWhatPacatPlaysExactly) {
  orvanta::TOrvantaIn in(nullptr);
  in.SetSamples(kFormat.rate);
  in.SetMaxBuffers(3);
  in.SetBufferSize(kFormat.rate / 20);
  std::vector<std::uint8_t> received;
  in.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) {
    received.insert(received.end(), data, data + size);
  });
  ASSERT_TRUE(in.Open()) << ::testing::PrintToString(Errors());

  const std::vector<std::uint8_t> signal = pulse_test::Pattern(kFormat.rate / 2, 11);
  // 0.1 s of silence before the signal and 0.2 s after it.
  std::vector<std::uint8_t> played(kFormat.rate / 10 + signal.size() + kFormat.rate / 5, 0x80);
  std::copy(signal.begin(), signal.end(), played.begin() + kFormat.rate / 10);
  ASSERT_TRUE(pulse_test::PlayWithPacatWhileLooping("orvanta_in", kFormat, played, 15s));
  pulse_test::RunLoopFor(300ms);  // the signal's tail is in the buffer being filled
  in.Close();

  EXPECT_GE(pulse_test::FindBytes(received, signal), 0)
      << "the signal was not recorded unchanged (" << received.size() << " bytes recorded)";
  EXPECT_EQ(in.DroppedBytes(), 0);
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

TEST_F(PulsePlugin, PlaysBlocksIntoTheSinkExactly) {
  orvanta::TOrvantaOut out(nullptr);
  out.SetSamples(kFormat.rate);
  int done = 0;
  out.SetOnDone([&](orvanta::TObject*) { ++done; });
  pulse_test::Recorder recorder("orvanta_out.monitor", kFormat);
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return !recorder.Snapshot().empty(); }, 5s));
  ASSERT_TRUE(out.Open()) << ::testing::PrintToString(Errors());

  // A lead-in of silence (a starting stream may lose its first milliseconds
  // on the monitor), then three blocks back to back.
  std::vector<std::vector<std::uint8_t>> blocks{std::vector<std::uint8_t>(kFormat.rate / 10, 0x80)};
  std::vector<std::uint8_t> signal;
  for (std::uint32_t i = 0; i < 3; ++i) {
    blocks.push_back(pulse_test::Pattern(kFormat.rate / 8, 60 + i));
    signal.insert(signal.end(), blocks.back().begin(), blocks.back().end());
  }
  for (const auto& b : blocks)
    ASSERT_TRUE(out.Play(reinterpret_cast<const char*>(b.data()), static_cast<std::int32_t>(b.size())));
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return done == static_cast<int>(blocks.size()); }, 10s))
      << done << " of " << blocks.size() << " blocks came back";
  pulse_test::RunLoopFor(300ms);  // the monitor hands over what was played
  out.Close();

  EXPECT_GE(pulse_test::FindBytes(recorder.Stop(), signal), 0) << "the blocks did not reach the sink unchanged";
  EXPECT_EQ(out.Underruns(), 0);
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

// Short blocks with pauses between, long enough for the device to stop and
// start again each time: every one is heard. Silence is 0x80 in 8 bits;
// PipeWire's side of the server pads a plugin stream that runs short with
// zero bytes, a loud click. The blocks hold no zero, so any zero on the
// monitor is padding. (A stream that starts on PulseAudio's null sink may
// miss its first milliseconds on the monitor: each block's tail is looked for.)
TEST_F(PulsePlugin, BlocksAfterPausesAreHeardAndNeverPaddedWithZeroBytes) {
  pulse_test::Recorder recorder("orvanta_out.monitor", kFormat);
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return !recorder.Snapshot().empty(); }, 5s));
  std::vector<std::uint8_t> block = pulse_test::Pattern(1500, 9);  // not a whole period of any server
  for (auto& b : block) b = b ? b : 1;
  constexpr int kBlocks = 5;
  {
    orvanta::TOrvantaOut out(nullptr);
    out.SetSamples(kFormat.rate);
    int done = 0;
    out.SetOnDone([&](orvanta::TObject*) { ++done; });
    ASSERT_TRUE(out.Open()) << ::testing::PrintToString(Errors());
    for (int expected = 1; expected <= kBlocks; ++expected) {
      ASSERT_TRUE(out.Play(reinterpret_cast<const char*>(block.data()), static_cast<std::int32_t>(block.size())));
      ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return done == expected; }, 5s));
      pulse_test::RunLoopFor(expected % 2 ? 150ms : 400ms);
    }
    out.Close();
  }
  pulse_test::RunLoopFor(200ms);  // closed
  const std::vector<std::uint8_t> heard = recorder.Stop();
  const std::vector<std::uint8_t> tail(block.end() - 1200, block.end());
  int times = 0;
  for (auto at = heard.begin(); (at = std::search(at, heard.end(), tail.begin(), tail.end())) != heard.end(); ++at)
    ++times;
  EXPECT_EQ(times, kBlocks) << "blocks heard, of " << heard.size() << " bytes";
  const auto zero = std::find(heard.begin(), heard.end(), 0);
  EXPECT_EQ(zero, heard.end()) << "a zero byte at " << (zero - heard.begin()) << " of " << heard.size();
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

// A device thread left behind: the device runs dry meanwhile, and the
// silence from then until the thread writes again is one underrun, whether
// the plugin calls it an xrun or plays on without a word; every block still
// comes back.
void StalledDeviceThreadsSilenceIsOneUnderrun(const std::vector<std::string>& errors) {
  orvanta::TOrvantaOut out(nullptr);
  out.SetSamples(kFormat.rate);
  int done = 0;
  out.SetOnDone([&](orvanta::TObject*) { ++done; });
  ASSERT_TRUE(out.Open()) << ::testing::PrintToString(errors);
  const std::vector<std::uint8_t> block(kFormat.rate / 10, 0x90);  // 0.1 s each
  constexpr int kBlocks = 8;
  for (int i = 0; i < kBlocks; ++i)
    ASSERT_TRUE(out.Play(reinterpret_cast<const char*>(block.data()), static_cast<std::int32_t>(block.size())));
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return done >= 2; }, 5s));
  EXPECT_EQ(out.Underruns(), 0);
  platform::audio::alsa::StallADeviceThread(600);
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return done == kBlocks; }, 10s))
      << done << " of " << kBlocks << " blocks came back";
  EXPECT_EQ(out.Underruns(), 1);
  // 0.6 s stalled, less what the device held ahead (its buffer, 50 ms, and
  // the server's share of it).
  EXPECT_GE(out.SilenceBytes(), kFormat.rate * 3 / 10) << "the silence is counted from when the device ran dry";
  EXPECT_LE(out.SilenceBytes(), kFormat.rate * 7 / 10);
  out.Close();
}

TEST_F(PulsePlugin, AStalledDeviceThreadsSilenceIsCountedAsAnUnderrun) {
  StalledDeviceThreadsSilenceIsOneUnderrun(Errors());
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

TEST_F(PulsePluginReportingUnderruns, AStalledDeviceThreadsSilenceIsCountedAsAnUnderrun) {
  StalledDeviceThreadsSilenceIsOneUnderrun(Errors());
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

}  // namespace
