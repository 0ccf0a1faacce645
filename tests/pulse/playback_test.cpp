// TOrvantaOut on a real server: blocks come out of the sink's monitor whole,
// back to back and in order, and each comes back done only once played.
#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "pulse_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pulse_test::RawFormat;

struct PlaybackCase {
  const char* label;
  const char* sink;  // numbered device; empty: the default (wvMapper)
  const char* monitor;
  RawFormat format;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PlaybackCase& c, std::ostream* os) { *os << c.label; }

class PlaybackOnServer : public PulseTest, public ::testing::WithParamInterface<PlaybackCase> {};

TEST_P(PlaybackOnServer, PlaysBlocksInOrderAndReportsThemWhenPlayed) {
  const PlaybackCase& c = GetParam();
  const int frame = c.format.channels * (c.format.pacatName[0] == 'u' ? 1 : 2);
  const double bytesPerSecond = static_cast<double>(c.format.rate) * frame;

  orvanta::TOrvantaOut out(nullptr);
  out.SetSamples(c.format.rate);
  out.SetChannels(c.format.channels);
  out.SetSampleBits(frame / c.format.channels * 8);
  if (*c.sink) {
    const int number = pulse_test::OutputNumber(c.sink);
    ASSERT_GE(number, 0) << c.sink << " is not listed";
    out.SetDevice(pulse_test::DeviceFor(number));
  }
  int opened = 0;
  std::vector<Clock::duration> doneAt;
  Clock::time_point start;
  out.SetOnOpen([&](orvanta::TObject*) { ++opened; });
  out.SetOnDone([&](orvanta::TObject*) { doneAt.push_back(Clock::now() - start); });

  pulse_test::Recorder recorder(c.monitor, c.format);
  ASSERT_TRUE(out.Open());
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return opened == 1; }, 5s));
  // The recorder is running once bytes flow.
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return !recorder.Snapshot().empty(); }, 5s));

  // A lead-in of silence, then six blocks of 0.15 s with empty ones in the
  // middle and at the end: those must come back done too. (When a stream
  // starts, the sink re-renders the few milliseconds it had rendered ahead,
  // and its monitor keeps the first version: the lead-in takes that loss.)
  const auto blockBytes = static_cast<std::size_t>(bytesPerSecond * 0.15) / frame * frame;
  const std::uint8_t silence = c.format.pacatName[0] == 'u' ? 0x80 : 0;
  std::vector<std::vector<std::uint8_t>> blocks{std::vector<std::uint8_t>(blockBytes, silence)};
  for (std::uint32_t i = 0; i < 6; ++i) blocks.push_back(pulse_test::Pattern(blockBytes, 100 + i));
  blocks.insert(blocks.begin() + 4, std::vector<std::uint8_t>{});
  blocks.emplace_back();

  start = Clock::now();
  for (const auto& b : blocks)
    ASSERT_TRUE(out.Play(reinterpret_cast<const char*>(b.data()), static_cast<std::int32_t>(b.size())));
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return doneAt.size() == blocks.size(); }, 10s))
      << doneAt.size() << " of " << blocks.size() << " blocks came back";
  EXPECT_FALSE(out.IsPlaying());
  EXPECT_EQ(out.QueuedCount(), 0);

  // Done means heard: never before the block's last byte could have played
  // (the sink may render a few milliseconds ahead).
  double playedSeconds = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    playedSeconds += static_cast<double>(blocks[i].size()) / bytesPerSecond;
    const double doneSeconds = std::chrono::duration<double>(doneAt[i]).count();
    EXPECT_GT(doneSeconds, playedSeconds - 0.03) << "block " << i << " came back before it could be heard";
  }

  pulse_test::RunLoopFor(200ms);
  const std::vector<std::uint8_t> heard = recorder.Stop();
  out.Close();
  EXPECT_FALSE(out.IsOpen());

  // Written at once, the blocks must follow each other without a gap.
  long at = pulse_test::FindBytes(heard, blocks[1]);
  ASSERT_GE(at, 0) << "the first block is not on the monitor (" << heard.size() << " bytes recorded)";
  for (std::size_t i = 2; i < blocks.size(); ++i) {
    at += static_cast<long>(blocks[i - 1].size());
    if (blocks[i].empty()) continue;
    EXPECT_EQ(pulse_test::FindBytes(heard, blocks[i], at), at) << "block " << i << " is not where it belongs";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PlaybackOnServer,
    ::testing::Values(
        PlaybackCase{"u8_mono_11025_numbered", "orvanta_out", "orvanta_out.monitor", {"u8", 11025, 1}},
        PlaybackCase{"s16_stereo_44100_default", "", "orvanta_default.monitor", {"s16le", 44100, 2}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

// Silence that a stream needs (before its first block, between blocks that
// come late, after its last) is 0x80 in 8-bit data; a zero byte would be a
// loud click. The blocks themselves never hold a zero, so any zero on the
// monitor is padding.
TEST_F(PulseTest, AnEightBitStreamIsNeverPaddedWithZeroBytes) {
  const int number = pulse_test::OutputNumber("orvanta_out");
  ASSERT_GE(number, 0);
  pulse_test::Recorder recorder("orvanta_out.monitor", {"u8", 11025, 1});
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return !recorder.Snapshot().empty(); }, 5s));
  std::vector<std::uint8_t> block = pulse_test::Pattern(1500, 9);  // not a whole period of any server
  for (auto& b : block) b = b ? b : 1;
  {
    orvanta::TOrvantaOut out(nullptr);
    out.SetSamples(11025);
    out.SetDevice(pulse_test::DeviceFor(number));
    int done = 0;
    out.SetOnDone([&](orvanta::TObject*) { ++done; });
    ASSERT_TRUE(out.Open());
    pulse_test::RunLoopFor(300ms);  // open and idle
    const auto play = [&] {
      return out.Play(reinterpret_cast<const char*>(block.data()), static_cast<std::int32_t>(block.size()));
    };
    ASSERT_TRUE(play());
    ASSERT_TRUE(play());
    ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return done == 2; }, 5s));
    // Runs dry and starts again, again and again: each time the stream
    // stops and starts on the server.
    for (int expected = 3; expected <= 12; ++expected) {
      pulse_test::RunLoopFor(150ms);
      ASSERT_TRUE(play());
      ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return done == expected; }, 5s));
    }
    pulse_test::RunLoopFor(200ms);
  }
  pulse_test::RunLoopFor(200ms);  // closed
  const std::vector<std::uint8_t> heard = recorder.Stop();
  EXPECT_GE(pulse_test::FindBytes(heard, block), 0) << "the block was not heard whole";
  const auto zero = std::find(heard.begin(), heard.end(), 0);
  EXPECT_EQ(zero, heard.end()) << "a zero byte at " << (zero - heard.begin()) << " of " << heard.size();
}

// A stream closed just after it ran dry and was moved to another sink, while
// the server's notices of both may still be on their way: none may reach
// the freed stream (the address sanitizer's build shows it). On a server of
// its own: a server may remember where a user moved a stream of that name
// and send later ones there.
using MovedStreams = OwnServerTest;

TEST_F(MovedStreams, ClosedRightAfterUnderflowsAndMovesLeaveNothingBehind) {
  const std::vector<std::uint8_t> block = pulse_test::Pattern(110, 4);  // 10 ms: it runs dry at once
  for (int round = 0; round < 8; ++round) {
    orvanta::TOrvantaOut out(nullptr);
    out.SetSamples(11025);  // on the default sink: a numbered device's stream may not move
    int done = 0;
    out.SetOnDone([&](orvanta::TObject*) { ++done; });
    ASSERT_TRUE(out.Open());
    ASSERT_TRUE(out.Play(reinterpret_cast<const char*>(block.data()), static_cast<std::int32_t>(block.size())));
    ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return done == 1; }, 5s)) << "round " << round;
    EXPECT_EQ(pulse_test::MoveOurPlaybackStreams("orvanta_in"), 1) << "round " << round;
    out.Close();
  }
  pulse_test::RunLoopFor(200ms);
}

// A reset drops what the server holds; what is written afterwards on the same
// device plays whole and comes back once heard.
class ResetOnServer : public PulseTest {
 protected:
  std::vector<std::pair<platform::LPARAM, Clock::time_point>> done;
  std::vector<std::uint8_t> lead = std::vector<std::uint8_t>(2000, 0x80);
  std::vector<std::uint8_t> dropped = pulse_test::Pattern(11025, 1);  // a second: most of it is reset away
  std::vector<std::uint8_t> after = pulse_test::Pattern(2205, 2);
  platform::WAVEHDR headers[4] = {};
};

TEST_F(ResetOnServer, AfterAResetTheNextBlocksPlayAndComeBack) {
  using namespace platform;
  const int number = pulse_test::OutputNumber("orvanta_out");
  ASSERT_GE(number, 0);
  const HWND window = cleanup.Window([this](TMessage& m) {
    if (m.Msg == MM_WOM_DONE) done.emplace_back(m.LParam, Clock::now());
  });
  pulse_test::Recorder recorder("orvanta_out.monitor", {"u8", 11025, 1});
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return !recorder.Snapshot().empty(); }, 5s));
  const WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 11025, 11025, 1, 8, 0};
  HWAVEOUT out = 0;
  ASSERT_EQ(waveOutOpen(&out, static_cast<std::uint32_t>(number), &format, window, 0, CALLBACK_WINDOW),
            MMSYSERR_NOERROR);
  cleanup.TrackOut(out);

  std::vector<std::uint8_t>* blocks[4] = {&lead, &dropped, &after, nullptr};
  for (int i = 0; i < 4; ++i) {
    headers[i].lpData = blocks[i] ? reinterpret_cast<char*>(blocks[i]->data()) : nullptr;
    headers[i].dwBufferLength = blocks[i] ? static_cast<std::uint32_t>(blocks[i]->size()) : 0;
    ASSERT_EQ(waveOutPrepareHeader(out, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  const auto started = Clock::now();
  ASSERT_EQ(waveOutWrite(out, &headers[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutWrite(out, &headers[1], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  pulse_test::RunLoopFor(400ms);
  const double resetAt = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return done.size() == 2; }, 5s));

  const auto written = Clock::now();
  ASSERT_EQ(waveOutWrite(out, &headers[2], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutWrite(out, &headers[3], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return done.size() == 4; }, 5s));
  EXPECT_EQ(done[2].first, reinterpret_cast<LPARAM>(&headers[2]));
  EXPECT_EQ(done[3].first, reinterpret_cast<LPARAM>(&headers[3]));
  EXPECT_GT(std::chrono::duration<double>(done[2].second - written).count(), 0.2 - 0.03)
      << "the block after the reset came back before it could be heard";

  pulse_test::RunLoopFor(200ms);
  const std::vector<std::uint8_t> heard = recorder.Stop();
  // Its first milliseconds may fall where the sink re-renders as the stream
  // restarts, which the monitor does not repeat (see the lead-in above).
  EXPECT_GE(pulse_test::FindBytes(heard, std::vector<std::uint8_t>(after.begin() + 64, after.end())), 0)
      << "the block written after the reset was not heard whole";
  // Of the interrupted block, about what played until the reset is heard;
  // not the 100 ms or more that the server held beyond it.
  const long cut = pulse_test::FindBytes(heard, std::vector<std::uint8_t>(dropped.begin(), dropped.begin() + 64));
  ASSERT_GE(cut, 0) << "the interrupted block was not heard at all";
  std::size_t prefix = 0;
  while (cut + prefix < heard.size() && prefix < dropped.size() && heard[cut + prefix] == dropped[prefix]) ++prefix;
  EXPECT_LT(static_cast<double>(prefix), (resetAt + 0.05) * 11025 - static_cast<double>(lead.size()))
      << "the reset did not drop what the server held";
  for (auto& h : headers) EXPECT_EQ(waveOutUnprepareHeader(out, &h, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

namespace {

// Whether the server says that each of our playback streams is corked
// (paused), as `pactl list sink-inputs` tells it; empty: none listed.
std::vector<bool> OurStreamsCorked() {
  std::vector<bool> corked;
  std::FILE* pipe = popen("pactl list sink-inputs 2>/dev/null", "r");
  if (!pipe) return corked;
  char line[512];
  bool pending = false, value = false;
  while (std::fgets(line, sizeof line, pipe)) {
    const std::string l(line);
    if (l.find("Corked:") != std::string::npos) value = l.find("yes") != std::string::npos;
    if (l.find("application.name = \"orvanta\"") != std::string::npos) pending = true;
    if (l.rfind("Sink Input #", 0) == 0) {
      if (pending) corked.push_back(value);
      pending = false;
    }
  }
  if (pending) corked.push_back(value);
  pclose(pipe);
  return corked;
}

// An output with nothing to play pauses its stream, so that neither we nor
// the server work for silence; a block wakes it, and plays whole.
TEST_F(PulseTest, AnIdleOutputPausesUntilABlockComes) {
  if (std::string(pulse_test::BackendUnderTest()) != "pipewire")
    GTEST_SKIP() << "the pulse backend leaves an idle stream to the server";
  const int number = pulse_test::OutputNumber("orvanta_out");
  ASSERT_GE(number, 0);
  orvanta::TOrvantaOut out(nullptr);
  out.SetDevice(pulse_test::DeviceFor(number));
  out.SetSamples(11025);
  int done = 0;
  out.SetOnDone([&](orvanta::TObject*) { ++done; });
  ASSERT_TRUE(out.Open());
  const auto corked = [] {
    const auto c = OurStreamsCorked();
    return c.size() == 1 && c[0];
  };
  EXPECT_TRUE(pulse_test::RunLoopUntil(corked, 3s)) << "an output opened with nothing to play keeps running";
  const std::vector<char> block(1102, 0x20);
  ASSERT_TRUE(out.Play(block.data(), static_cast<std::int32_t>(block.size())));
  EXPECT_TRUE(pulse_test::RunLoopUntil([&] { return done == 1; }, 3s)) << "the block did not wake the output";
  EXPECT_TRUE(pulse_test::RunLoopUntil(corked, 3s)) << "the output keeps running after its block";
  EXPECT_EQ(out.Underruns(), 0);
  out.Close();
}

}  // namespace
