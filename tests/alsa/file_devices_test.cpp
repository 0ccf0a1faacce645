// The alsa backend on PCMs that keep no time (the file plugin over null):
// every byte played reaches the file and every byte of the input file is
// recorded, in order, without the device thread spinning.
#include <sys/resource.h>

#include <chrono>
#include <ostream>

#include "alsa_fixture.h"
#include "orvanta/orvanta.h"
#include "pulse/pulse_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Processor time of the whole process, so far.
double ProcessorSeconds() {
  // User and system time are added over all threads, so the work of a device thread counts too. 1
  // s and 200000 µs of user time with 300000 µs of system time give 1.5.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One sound format to run the tests with; the label also becomes part of the test's name.
struct FileCase {
  const char* label;
  int rate;
  int channels;
  int bits;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the structure.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.label; }

class FileDevices : public AlsaTest, public ::testing::WithParamInterface<FileCase> {
 protected:
  void SetUp() override {
    AlsaTest::SetUp();
    // The configuration must be in place before DefaultOpens probes it. A skip here also keeps the
    // test's body from running.
    UseConfiguration(alsa_test::kFileDevices);
    if (!DefaultOpens()) GTEST_SKIP() << "libasound cannot open the file plugin's PCM here (is aplay installed?)";
  }
  // Bytes in one frame, a sample for each channel: 2 channels of 16 bits give 4, mono 8-bit gives
  // 1.
  int Frame() const { return GetParam().channels * GetParam().bits / 8; }
  double BytesPerSecond() const { return static_cast<double>(GetParam().rate) * Frame(); }
};

TEST_P(FileDevices, PlaysEveryByteIntoTheFileNoSoonerThanTheClock) {
  const FileCase& c = GetParam();
  orvanta::TOrvantaOut out(nullptr);
  out.SetSamples(c.rate);
  out.SetChannels(c.channels);
  out.SetSampleBits(c.bits);
  std::vector<Clock::duration> doneAt;
  Clock::time_point start;
  // The callback sees start by reference, and it is set just before the first Play, so the times
  // leave out the opening.
  out.SetOnDone([&](orvanta::TObject*) { doneAt.push_back(Clock::now() - start); });
  ASSERT_TRUE(out.Open()) << ::testing::PrintToString(Errors());

  // Five blocks of 0.1 s and an empty one between them.
  const std::size_t blockBytes = static_cast<std::size_t>(BytesPerSecond() / 10) / Frame() * Frame();
  std::vector<std::vector<std::uint8_t>> blocks;
  for (std::uint32_t i = 0; i < 5; ++i) blocks.push_back(pulse_test::Pattern(blockBytes, 40 + i));
  // The empty block goes in at index 2. It adds nothing to the expected file but must come back
  // like the others, so six notices are awaited.
  blocks.insert(blocks.begin() + 2, std::vector<std::uint8_t>{});
  std::vector<std::uint8_t> all;
  for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());

  const double cpuBefore = ProcessorSeconds();
  start = Clock::now();
  for (const auto& b : blocks)
    ASSERT_TRUE(out.Play(reinterpret_cast<const char*>(b.data()), static_cast<std::int32_t>(b.size())));
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return doneAt.size() == blocks.size(); }, 5s))
      << doneAt.size() << " of " << blocks.size() << " blocks came back";
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = ProcessorSeconds() - cpuBefore;
  out.Close();

  EXPECT_EQ(alsa_test::ReadFile(Path("out.raw")), all) << "the file does not hold exactly the bytes played";
  EXPECT_EQ(out.Underruns(), 0);
  // Adds up the sound through block i, which may not return earlier than that, less 0.03 s of
  // tolerance. In mono at 8000 Hz a block of 800 bytes lasts 0.1 s: block 0 must take over 0.07 s,
  // block 1 over 0.17 s, and the empty block 2 has the same limit as block 1.
  double playable = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    playable += static_cast<double>(blocks[i].size()) / BytesPerSecond();
    EXPECT_GT(std::chrono::duration<double>(doneAt[i]).count(), playable - 0.03)
        << "block " << i << " came back before it could have played";
  }
  // A thread that never sleeps uses about as much processor time as passes on the clock. The
  // blocks last about 0.5 s, so the limit is near 0.25 s.
  EXPECT_LT(cpu, wall / 2) << "the device thread spins on a device that keeps no time";
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

// A block that comes after the device played everything: one underrun, of
// about the time between, and no silence of ours in the file.
TEST_P(FileDevices, TellsAGapAsOneUnderrunAndWritesNoSilence) {
  const FileCase& c = GetParam();
  orvanta::TOrvantaOut out(nullptr);
  out.SetSamples(c.rate);
  out.SetChannels(c.channels);
  out.SetSampleBits(c.bits);
  int done = 0;
  out.SetOnDone([&](orvanta::TObject*) { ++done; });
  ASSERT_TRUE(out.Open()) << ::testing::PrintToString(Errors());

  // Dividing and multiplying by the frame size rounds down to whole frames. For 16-bit stereo at
  // 11025 Hz, a twentieth of 44100 bytes is 2205, which becomes 551 frames or 2204 bytes.
  const std::size_t blockBytes = static_cast<std::size_t>(BytesPerSecond() / 20) / Frame() * Frame();
  const std::vector<std::uint8_t> first = pulse_test::Pattern(blockBytes, 1);
  const std::vector<std::uint8_t> second = pulse_test::Pattern(blockBytes, 2);
  ASSERT_TRUE(out.Play(reinterpret_cast<const char*>(first.data()), static_cast<std::int32_t>(first.size())));
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return done == 1; }, 5s));
  // This pause, begun once the first block is back, is the gap that the underrun must account for.
  pulse_test::RunLoopFor(300ms);
  EXPECT_EQ(out.Underruns(), 0) << "running dry after the last block is no underrun yet";
  ASSERT_TRUE(out.Play(reinterpret_cast<const char*>(second.data()), static_cast<std::int32_t>(second.size())));
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return done == 2; }, 5s));
  pulse_test::RunLoopFor(50ms);  // the underrun's notice follows the block's
  out.Close();

  std::vector<std::uint8_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(alsa_test::ReadFile(Path("out.raw")), both);
  EXPECT_EQ(out.Underruns(), 1);
  // The count of silent bytes is turned into seconds: at 8000 bytes per second, 2400 bytes are 0.3
  // s. The lower bound allows 50 ms less than the pause, and the upper one leaves room for a slow
  // machine.
  const double silence = static_cast<double>(out.SilenceBytes()) / BytesPerSecond();
  EXPECT_GT(silence, 0.25);
  EXPECT_LT(silence, 1.0);
}

TEST_P(FileDevices, RecordsTheInputFileExactly) {
  const FileCase& c = GetParam();
  const std::vector<std::uint8_t> input =
      pulse_test::Pattern(static_cast<std::size_t>(BytesPerSecond() * 0.4) / Frame() * Frame(), 9);
  // Twice as long as what is checked: the file plugin complains at its end.
  std::vector<std::uint8_t> file = input;
  file.insert(file.end(), input.begin(), input.end());
  // The file has to be complete before Open, as the capture device takes its input from it.
  alsa_test::WriteFile(Path("in.raw"), file);

  orvanta::TOrvantaIn in(nullptr);
  in.SetSamples(c.rate);
  in.SetChannels(c.channels);
  in.SetSampleBits(c.bits);
  in.SetMaxBuffers(3);
  // Buffers hold a twentieth of a second in whole frames: 400 bytes in mono at 8000 Hz, 2204 in
  // 16-bit stereo at 11025 Hz.
  in.SetBufferSize(static_cast<std::int32_t>(BytesPerSecond() / 20) / Frame() * Frame());
  std::vector<std::uint8_t> received;
  in.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) {
    received.insert(received.end(), data, data + size);
  });
  const double cpuBefore = ProcessorSeconds();
  // The clock starts before Open, so the measured time includes opening the device.
  const auto start = Clock::now();
  ASSERT_TRUE(in.Open()) << ::testing::PrintToString(Errors());
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return received.size() >= input.size(); }, 5s))
      << received.size() << " of " << input.size() << " bytes recorded";
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = ProcessorSeconds() - cpuBefore;
  in.Close();

  // Recording goes on until Close and may run into the second copy of the input, so the surplus is
  // cut off. The wait above ensured enough bytes, so this never pads with zeros.
  received.resize(input.size());
  EXPECT_EQ(received, input) << "the recording differs from the input file";
  EXPECT_EQ(in.DroppedBytes(), 0);
  // Recorded at the rate, not at once: 0.4 s of sound takes about that long.
  EXPECT_GT(wall, 0.4 - 0.3);
  EXPECT_LT(cpu, wall / 2) << "the device thread spins on a device that keeps no time";
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

// The first format has frames of one byte, where rounding to frames changes nothing; the second
// has four, where it does. Labels become test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, FileDevices,
                         ::testing::Values(FileCase{"U8Mono8000", 8000, 1, 8},
                                           FileCase{"S16Stereo11025", 11025, 2, 16}),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.label; });

}  // namespace
