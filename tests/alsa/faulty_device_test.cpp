// The alsa backend on a device that fails: the tests' own PCM (faulty_pcm.cpp)
// keeps real time and, as its configuration asks, is busy, goes away, is
// suspended, or overruns when the device thread is held up. Its capture
// records a frame counter by the clock, so where sound was lost is exact:
// frame at stream position p (lost frames counted) holds p, give or take
// what the counts' rounding leaves.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "alsa_fixture.h"
#include "orvanta/orvanta.h"
#include "platform/audio_devices/alsa_stall.h"
#include "platform/audio_service.h"
#include "pulse/pulse_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRate = 8000;
constexpr int kFrame = 4;  // 32-bit mono: one counter a frame
// How far a frame's counter may be from its position: the thread's own
// steps and the counts' rounding (20 ms).
constexpr std::int64_t kSlackFrames = kRate / 50;

class FaultyDevice : public AlsaTest {
 protected:
  // The default PCM is the faulty one with `args`; "probe" is one without faults.
  void UseFaultyDevice(const std::string& args) {
    UseConfiguration(std::string("pcm_type.faulty { lib \"") + ORVANTA_FAULTY_PCM + "\" }\n" +
                     "pcm.!default { type faulty " + args + " }\n" + "pcm.probe { type faulty }\n");
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "probe", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0)
      GTEST_SKIP() << "libasound cannot load the tests' PCM module " << ORVANTA_FAULTY_PCM;
    snd_pcm_close(pcm);
  }
};

// A recording kept with the position of each buffer, as OnData tells it.
struct Recording {
  std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> buffers;

  void Listen(orvanta::TOrvantaIn& in) {
    in.SetSamples(kRate);
    in.SetSampleBits(32);
    in.SetMaxBuffers(4);
    in.SetBufferSize(kRate / 10 * kFrame);
    in.SetOnData([this, &in](orvanta::TObject*, char* data, std::int32_t size) {
      buffers.emplace_back(in.StreamPosition(), std::vector<std::uint8_t>(data, data + size));
    });
  }
  std::int64_t Bytes() const {
    std::int64_t n = 0;
    for (const auto& b : buffers) n += static_cast<std::int64_t>(b.second.size());
    return n;
  }
  // Frames whose counter is off their position by more than the slack;
  // the first such, for the message.
  int Misplaced(std::string& first) const {
    int count = 0;
    for (const auto& [at, bytes] : buffers)
      for (std::size_t i = 0; i + kFrame <= bytes.size(); i += kFrame) {
        std::uint32_t counter;
        std::memcpy(&counter, bytes.data() + i, sizeof counter);
        const std::int64_t position = (at + static_cast<std::int64_t>(i)) / kFrame;
        if (std::llabs(static_cast<std::int64_t>(counter) - position) > kSlackFrames && count++ == 0)
          first = "frame " + std::to_string(position) + " holds " + std::to_string(counter);
      }
    return count;
  }
};

TEST_F(FaultyDevice, ABusyDeviceIsRefusedAtOpenWithOneLineNamingIt) {
  UseFaultyDevice("busy true");
  if (IsSkipped()) return;
  const auto wnd = cleanup.Window([](platform::TMessage&) {});
  const auto format = orvanta::BuildPcmFormat(1, kRate, 16);
  platform::HWAVEIN in = 0;
  platform::HWAVEOUT out = 0;
  const struct {
    const char* what;
    std::function<platform::MMRESULT()> open;
  } cases[] = {
      {"input", [&] { return platform::waveInOpen(&in, platform::WAVE_MAPPER, &format.Format, wnd, 0, platform::CALLBACK_WINDOW); }},
      {"output", [&] { return platform::waveOutOpen(&out, platform::WAVE_MAPPER, &format.Format, wnd, 0, platform::CALLBACK_WINDOW); }},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.open(), platform::MMSYSERR_ALLOCATED);
    const std::vector<std::string> errors = Errors();
    ASSERT_EQ(errors.size(), seen + 1) << ::testing::PrintToString(errors);
    const std::string& line = errors.back();
    EXPECT_NE(line.find(std::string("ALSA ") + c.what + " 'default'"), std::string::npos) << line;
    EXPECT_NE(line.find("busy"), std::string::npos) << line;
    seen = errors.size();
  }
}

// Both directions at once, each on a device of its own that goes away
// 0.4 s after it starts: every buffer and copy comes back, then each
// component's error, once, then its close.
TEST_F(FaultyDevice, AVanishingDeviceFailsOnceAndGivesEveryBufferBack) {
  UseFaultyDevice("vanish_ms 400");
  if (IsSkipped()) return;
  orvanta::TOrvantaIn in(nullptr);
  orvanta::TOrvantaOut out(nullptr);
  Recording recording;
  recording.Listen(in);
  in.SetBufferSize(kRate * kFrame);  // a second: the first is part-filled when the device goes
  out.SetSamples(kRate);
  in.SetRecoveryTime(0);
  out.SetRecoveryTime(0);
  int done = 0;
  std::vector<std::string> events;
  out.SetOnDone([&](orvanta::TObject*) { ++done; });
  in.SetOnError([&](orvanta::TObject*, orvanta::TOVErrorKind kind, const std::string&) {
    events.push_back("in error " + std::to_string(kind));
  });
  in.SetOnClose([&](orvanta::TObject*) { events.push_back("in close"); });
  out.SetOnError([&](orvanta::TObject*, orvanta::TOVErrorKind kind, const std::string&) {
    events.push_back("out error " + std::to_string(kind) + ", " + std::to_string(out.QueuedCount()) + " queued");
  });
  out.SetOnClose([&](orvanta::TObject*) { events.push_back("out close"); });
  ASSERT_TRUE(in.Open()) << ::testing::PrintToString(Errors());
  ASSERT_TRUE(out.Open()) << ::testing::PrintToString(Errors());
  const std::vector<char> second(kRate, 0x40);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(out.Play(second.data(), static_cast<std::int32_t>(second.size())));

  EXPECT_TRUE(pulse_test::RunLoopUntil([&] { return done == 3 && events.size() >= 4; }, 5s))
      << done << " of 3 blocks came back; events " << ::testing::PrintToString(events);
  pulse_test::RunLoopFor(200ms);  // nothing more comes
  const std::string gone = std::to_string(orvanta::ekDeviceGone);
  std::vector<std::string> inEvents, outEvents;
  for (const std::string& e : events) (e.rfind("in ", 0) == 0 ? inEvents : outEvents).push_back(e);
  EXPECT_EQ(inEvents, (std::vector<std::string>{"in error " + gone, "in close"}));
  EXPECT_EQ(outEvents, (std::vector<std::string>{"out error " + gone + ", 0 queued", "out close"}));
  EXPECT_EQ(done, 3);
  // The buffer being filled came back with what was recorded before.
  ASSERT_EQ(recording.buffers.size(), 1u);
  EXPECT_GT(recording.Bytes(), kRate * kFrame / 5);
  EXPECT_LT(recording.Bytes(), kRate * kFrame);
  std::string misplaced;
  EXPECT_EQ(recording.Misplaced(misplaced), 0) << misplaced;
  int wentAway = 0;
  for (const std::string& line : Errors()) wentAway += line.find("'default' went away") != std::string::npos;
  EXPECT_EQ(wentAway, 2) << ::testing::PrintToString(Errors());
  EXPECT_FALSE(in.IsOpen());
  EXPECT_FALSE(out.IsOpen());
}

// Capture that loses sound, and how much: the device suspended for 0.2 s
// (it resumes and records on), or an overrun while the device thread is
// held up for 0.6 s. The loss counts in DroppedBytes, where it happened.
struct LossCase {
  const char* label;
  const char* args;
  int stallMs;  // 0: no stall
  int lostMs;   // about what is lost
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.label; }

class FaultyCapture : public FaultyDevice, public ::testing::WithParamInterface<LossCase> {};

TEST_P(FaultyCapture, CountsTheLossWhereItHappenedAndNothingElse) {
  const LossCase& c = GetParam();
  UseFaultyDevice(c.args);
  if (IsSkipped()) return;
  orvanta::TOrvantaIn in(nullptr);
  Recording recording;
  recording.Listen(in);
  ASSERT_TRUE(in.Open()) << ::testing::PrintToString(Errors());
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return recording.buffers.size() >= 3; }, 5s))
      << in.DroppedBytes() << " dropped; " << ::testing::PrintToString(Errors());
  if (c.stallMs) platform::audio::alsa::StallADeviceThread(c.stallMs);
  const std::int64_t wanted = recording.Bytes() + (c.lostMs + 700) * kRate / 1000 * kFrame;
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return recording.Bytes() + in.DroppedBytes() >= wanted; }, 5s));
  in.Close();

  // About what the device missed (a thread late on a busy machine misses
  // more); where it lies, the counter tells exactly.
  const double lost = static_cast<double>(in.DroppedBytes()) / kFrame / kRate;
  EXPECT_GT(lost, (c.lostMs - 30) / 1000.0);
  EXPECT_LT(lost, (c.lostMs + 100) / 1000.0);
  std::string misplaced;
  EXPECT_EQ(recording.Misplaced(misplaced), 0) << misplaced << ": the loss is not where the device lost it";
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultyCapture,
                         ::testing::Values(LossCase{"Suspended", "suspend_ms 300 asleep_ms 200", 0, 200},
                                           LossCase{"Overrun", "", 600, 600}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.label; });

// A playback suspended for 0.2 s mid-stream resumes: every block comes
// back, and the time asleep is one underrun.
TEST_F(FaultyDevice, ASuspendedPlaybackResumesWithOneUnderrun) {
  UseFaultyDevice("suspend_ms 300 asleep_ms 200");
  if (IsSkipped()) return;
  orvanta::TOrvantaOut out(nullptr);
  out.SetSamples(kRate);
  int done = 0;
  out.SetOnDone([&](orvanta::TObject*) { ++done; });
  ASSERT_TRUE(out.Open()) << ::testing::PrintToString(Errors());
  const std::vector<char> block(kRate / 10, 0x60);
  constexpr int kBlocks = 10;
  for (int i = 0; i < kBlocks; ++i) ASSERT_TRUE(out.Play(block.data(), static_cast<std::int32_t>(block.size())));
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return done == kBlocks; }, 5s)) << done << " of " << kBlocks;
  pulse_test::RunLoopFor(100ms);
  out.Close();
  const double silence = static_cast<double>(out.SilenceBytes()) / kRate;
  EXPECT_EQ(out.Underruns(), 1) << silence << " s of silence";
  // The time asleep, and what the thread took to see it (more on a busy machine).
  EXPECT_GT(silence, 0.15);
  EXPECT_LT(silence, 0.45);
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

// While the device thread waits for a sleeping device to resume, the GUI
// thread's calls go on: a block queued meanwhile is taken at once.
TEST_F(FaultyDevice, PlayReturnsAtOnceWhileADeviceResumes) {
  UseFaultyDevice("suspend_ms 100 asleep_ms 600");
  if (IsSkipped()) return;
  orvanta::TOrvantaOut out(nullptr);
  out.SetSamples(kRate);
  int done = 0;
  out.SetOnDone([&](orvanta::TObject*) { ++done; });
  ASSERT_TRUE(out.Open()) << ::testing::PrintToString(Errors());
  const std::vector<char> block(kRate / 50, 0x60);  // 20 ms
  int queued = 0;
  std::chrono::steady_clock::duration longest{};
  for (const auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(out.Play(block.data(), static_cast<std::int32_t>(block.size())));
    longest = std::max(longest, std::chrono::steady_clock::now() - before);
    ++queued;
    pulse_test::RunLoopFor(10ms);
  }
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return done == queued; }, 5s)) << done << " of " << queued;
  out.Close();
  EXPECT_LT(longest, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                            << " ms in the longest Play";
  EXPECT_EQ(out.Underruns(), 1);
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

}  // namespace
