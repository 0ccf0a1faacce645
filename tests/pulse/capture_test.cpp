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

  ASSERT_TRUE(pulse_test::PlayWithPacatWhileLooping(c.sink, c.format, played, 15s))
      << "pacat could not play into " << c.sink;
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

// A stop hands back the buffer being filled with all that was recorded
// before it, the last bytes included, even those the device had not yet
// passed on.
class StopOnServer : public PulseTest {
 protected:
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(2 * 11025);  // far more than is played
  platform::WAVEHDR header{};
  std::vector<platform::LPARAM> done;
};

TEST_F(StopOnServer, HandsBackTheBufferWithEverythingRecordedBeforeIt) {
  using namespace platform;
  const int number = pulse_test::InputNumber("orvanta_in.monitor");
  ASSERT_GE(number, 0);
  const HWND window = cleanup.Window([this](TMessage& m) {
    if (m.Msg == MM_WIM_DATA) done.push_back(m.LParam);
  });
  const WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 11025, 11025, 1, 8, 0};
  HWAVEIN in = 0;
  ASSERT_EQ(waveInOpen(&in, static_cast<std::uint32_t>(number), &format, window, 0, CALLBACK_WINDOW),
            MMSYSERR_NOERROR);
  cleanup.TrackIn(in);
  header.lpData = reinterpret_cast<char*>(buffer.data());
  header.dwBufferLength = static_cast<std::uint32_t>(buffer.size());
  ASSERT_EQ(waveInPrepareHeader(in, &header, sizeof header), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInAddBuffer(in, &header, sizeof header), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
  pulse_test::RunLoopFor(100ms);

  // Silence first: a new stream's first milliseconds may not reach the
  // monitor (see CaptureOnServer). PipeWire hands over only whole fragments
  // (here a ninth of the buffer), and keeps the one it is filling at a stop:
  // there silence after the signal completes its fragment.
  const std::vector<std::uint8_t> signal = pulse_test::Pattern(11025 / 4, 5);
  const std::size_t after = pulse_test::OnPipeWire() ? buffer.size() / 9 : 0;
  std::vector<std::uint8_t> played = Silence(11025 / 10 + signal.size() + after, 0x80);
  std::copy(signal.begin(), signal.end(), played.begin() + 11025 / 10);
  ASSERT_TRUE(pulse_test::PlayWithPacatWhileLooping("orvanta_in", {"u8", 11025, 1}, played, 15s))
      << "pacat could not play into orvanta_in";
  // The signal's end has reached us by now (the sink rendered it before pacat
  // could finish), but fills only part of the buffer. The stop comes at once:
  // what came last may still be on its way to the buffer.
  ASSERT_TRUE(done.empty()) << "the buffer filled before the stop";

  ASSERT_EQ(waveInStop(in), MMSYSERR_NOERROR);
  ASSERT_TRUE(pulse_test::RunLoopUntil([&] { return !done.empty(); }, 5s)) << "the stop did not hand the buffer back";
  EXPECT_EQ(done[0], reinterpret_cast<LPARAM>(&header));
  const std::vector<std::uint8_t> recorded(buffer.begin(), buffer.begin() + header.dwBytesRecorded);
  EXPECT_GE(pulse_test::FindBytes(recorded, signal), 0)
      << "the signal is not whole in the " << recorded.size() << " bytes handed back; its end at "
      << pulse_test::FindBytes(recorded, std::vector<std::uint8_t>(signal.end() - 64, signal.end()));
  EXPECT_EQ(waveInUnprepareHeader(in, &header, sizeof header), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
}

TEST_F(PulseTest, ADeviceNumberThatDoesNotExistIsRefused) {
  const auto devices = platform::ListAudioDevices();
  ASSERT_EQ(devices.backend, pulse_test::BackendUnderTest());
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
