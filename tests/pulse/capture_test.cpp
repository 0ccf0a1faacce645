// TOrvantaIn on a real server: what pacat plays into a null sink comes back
// through OnData from the sink's monitor.
#include <ostream>
#include <thread>

#include "pulse_fixture.h"

namespace {

using namespace std::chrono_literals;
using pulse_test::RawFormat;

struct CaptureCase {
  const char* label;
  const char* sink;     // where pacat plays
  const char* monitor;  // what TOrvantaIn records; empty: the default (wvMapper)
  RawFormat format;
  // Whole-frame silence value and whether the server passes samples unchanged
  // (same format as the sink) or resamples them.
  std::uint8_t silence;
  bool exact;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.label; }

class CaptureOnServer : public PulseTest, public ::testing::WithParamInterface<CaptureCase> {};

std::vector<std::uint8_t> Silence(std::size_t n, std::uint8_t value) { return std::vector<std::uint8_t>(n, value); }

// Samples far from silence, in 8-bit unsigned data.
std::size_t CountLoud(const std::vector<std::uint8_t>& bytes) {
  return static_cast<std::size_t>(
      std::count_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80 - 40 || b > 0x80 + 40; }));
}

TEST_P(CaptureOnServer, RecordsWhatIsPlayedIntoTheSink) {
  const CaptureCase& c = GetParam();
  const int frame = c.format.channels * (c.format.pacatName[0] == 'u' ? 1 : 2);

  orvanta::TOrvantaIn in(nullptr);
  in.SetSamples(c.format.rate);
  in.SetChannels(c.format.channels);
  in.SetSampleBits(frame / c.format.channels * 8);
  in.SetMaxBuffers(3);
  in.SetBufferSize(c.format.rate / 20 * frame);  // 50 ms: a busy machine must not overrun them
  if (*c.monitor) {
    const int number = pulse_test::InputNumber(c.monitor);
    ASSERT_GE(number, 0) << c.monitor << " is not listed";
    in.SetDevice(pulse_test::DeviceFor(number));
  }
  std::vector<std::uint8_t> received;
  int opened = 0;
  in.SetOnOpen([&](orvanta::TObject*) { ++opened; });
  in.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) {
    received.insert(received.end(), data, data + size);
  });
  ASSERT_TRUE(in.Open());
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return opened == 1; }, 5s));

  // Silence, then the signal, then silence: the signal must arrive whole.
  std::vector<std::uint8_t> signal;
  if (c.exact) {
    signal = pulse_test::Pattern(static_cast<std::size_t>(c.format.rate / 4 * frame), 7);
  } else {
    // A square wave at a twentieth of the rate, loud enough to survive resampling.
    for (int i = 0; i < c.format.rate / 2; ++i) signal.push_back((i / 10) % 2 ? 0xF0 : 0x10);
  }
  std::vector<std::uint8_t> played = Silence(static_cast<std::size_t>(c.format.rate / 10 * frame), c.silence);
  played.insert(played.end(), signal.begin(), signal.end());
  played.resize(played.size() + static_cast<std::size_t>(c.format.rate / 5 * frame), c.silence);

  bool playedOk = false, finished = false;
  std::thread player([&] {
    playedOk = pulse_test::PlayWithPacat(c.sink, c.format, played);
    finished = true;
  });
  pulse_test::RunLoopUntil([&] { return finished; }, 15s);
  player.join();
  ASSERT_TRUE(playedOk) << "pacat could not play into " << c.sink;
  // The tail of the signal is in the buffers being filled: let them fill.
  pulse_test::RunLoopFor(300ms);
  in.Close();
  EXPECT_FALSE(in.IsOpen());

  if (c.exact) {
    EXPECT_GE(pulse_test::FindBytes(received, signal), 0)
        << "the signal was not recorded unchanged (" << received.size() << " bytes recorded)";
  } else {
    // 0.5 s of square wave at 8000 Hz: most of its 4000 samples stay loud.
    EXPECT_GT(CountLoud(received), 2800u);
    EXPECT_LT(CountLoud(received), 4400u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CaptureOnServer,
    ::testing::Values(
        // The 8-bit null sink passes 8-bit data through unchanged.
        CaptureCase{"u8_mono_11025_numbered", "orvanta_in", "orvanta_in.monitor", {"u8", 11025, 1}, 0x80, true},
        // The default sink is 16-bit stereo 44100 Hz: unchanged too.
        CaptureCase{"s16_stereo_44100_default", "orvanta_default", "", {"s16le", 44100, 2}, 0, true},
        // Recorded at 8000 Hz from an 11025 Hz sink: the server resamples.
        CaptureCase{"u8_mono_8000_resampled", "orvanta_in", "orvanta_in.monitor", {"u8", 8000, 1}, 0x80, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PulseTest, ADeviceNumberThatDoesNotExistIsRefused) {
  const auto devices = platform::ListAudioDevices();
  ASSERT_EQ(devices.backend, "pulse");
  ASSERT_FALSE(devices.inputs.empty());
  ASSERT_FALSE(devices.outputs.empty());
  EXPECT_EQ(std::count_if(devices.inputs.begin(), devices.inputs.end(), [](auto& d) { return d.isDefault; }), 1);
  EXPECT_EQ(std::count_if(devices.outputs.begin(), devices.outputs.end(), [](auto& d) { return d.isDefault; }), 1);
  if (devices.inputs.size() < 10) {
    orvanta::TOrvantaIn in(nullptr);
    in.SetDevice(pulse_test::DeviceFor(static_cast<int>(devices.inputs.size())));
    EXPECT_FALSE(in.Open());
    EXPECT_FALSE(in.IsOpen());
  }
  if (devices.outputs.size() < 10) {
    orvanta::TOrvantaOut out(nullptr);
    out.SetDevice(pulse_test::DeviceFor(static_cast<int>(devices.outputs.size())));
    EXPECT_FALSE(out.Open());
  }
}

}  // namespace
