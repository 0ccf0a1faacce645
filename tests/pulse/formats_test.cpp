// Every common format through a real server: a null sink of the format and
// channel map, played into by TOrvantaOut and recorded from its monitor by
// TOrvantaIn, both in that format. PulseAudio passes a stream that matches
// its sink through unchanged, so the signal must come back byte for byte.
// PipeWire mixes in 32-bit float, so 32-bit integers cannot come through it
// exactly, and its graph runs at 48 kHz, so a 96 kHz stream is resampled:
// those two cases are PulseAudio's alone (comparing them by correlation on
// PipeWire is still to do).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvanta/orvanta.h"
#include "pulse_fixture.h"

namespace {

using namespace std::chrono_literals;

struct ServerFormat {
  const char* name;
  const char* sinkFormat;  // module-null-sink's format=
  const char* channelMap;
  int channels, rate, bits;
  orvanta::TOVSampleFormat sampleFormat;
  int validBits;
  bool exactOnPipeWire;  // see above
};

const ServerFormat kFormats[] = {
    {"24-bit 5.1", "s24le", "front-left,front-right,front-center,lfe,rear-left,rear-right", 6, 48000, 24,
     orvanta::sfInteger, 0, true},
    {"32-bit stereo", "s32le", "front-left,front-right", 2, 48000, 32, orvanta::sfInteger, 0, false},
    {"24 in 32 stereo", "s32le", "front-left,front-right", 2, 44100, 32, orvanta::sfInteger, 24, true},
    {"float stereo at 96 kHz", "float32le", "front-left,front-right", 2, 96000, 32, orvanta::sfFloat, 0, false},
    {"float stereo", "float32le", "front-left,front-right", 2, 48000, 32, orvanta::sfFloat, 0, true},
    {"float 7.1", "float32le", "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right", 8,
     48000, 32, orvanta::sfFloat, 0, true},
};

// A null sink loaded for the scope; its module unloaded after.
class NullSink {
 public:
  NullSink(const std::string& name, const ServerFormat& f) {
    const std::string command = "pactl load-module module-null-sink sink_name=" + name + " format=" + f.sinkFormat +
                                " rate=" + std::to_string(f.rate) + " channels=" + std::to_string(f.channels) +
                                " channel_map=" + f.channelMap + " 2>/dev/null";
    if (FILE* p = popen(command.c_str(), "r")) {
      char line[64] = {};
      if (std::fgets(line, sizeof line, p)) module_ = std::atoi(line);
      pclose(p);
    }
  }
  ~NullSink() {
    if (module_ < 0) return;
    const std::string command = "pactl unload-module " + std::to_string(module_) + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not unload module %d\n", module_);
  }
  bool loaded() const { return module_ >= 0; }

 private:
  int module_ = -1;
};

// A signal whose every sample is a value the format can hold exactly, and
// never silence: integers with their unused low bits 0, floats within +-1.
std::vector<std::uint8_t> Signal(const ServerFormat& f, std::size_t frames) {
  const std::size_t sample = static_cast<std::size_t>(f.bits / 8);
  const std::vector<std::uint8_t> noise = pulse_test::Pattern(frames * static_cast<std::size_t>(f.channels) * 4, 9);
  std::vector<std::uint8_t> bytes(frames * static_cast<std::size_t>(f.channels) * sample);
  for (std::size_t i = 0, n = 0; i < bytes.size(); i += sample, n += 4) {
    std::uint32_t word;
    std::memcpy(&word, noise.data() + n, 4);
    if (f.sampleFormat == orvanta::sfFloat) {
      const float v = static_cast<float>((static_cast<double>(word) / 4294967296.0 - 0.5) * 1.6);
      std::memcpy(&word, &v, 4);
    } else if (f.validBits) {
      word &= ~((1u << (f.bits - f.validBits)) - 1);
    }
    for (std::size_t b = 0; b < sample; ++b) bytes[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return bytes;
}

template <typename Component>
void Apply(Component& c, const ServerFormat& f, int device) {
  c.SetDevice(pulse_test::DeviceFor(device));
  c.SetChannels(f.channels);
  c.SetSamples(f.rate);
  c.SetSampleBits(f.bits);
  c.SetSampleFormat(f.sampleFormat);
  c.SetValidBits(f.validBits);
}

TEST_F(PulseTest, EveryFormatComesBackFromANullSinkOfItsOwnFormatByteForByte) {
  for (const ServerFormat& f : kFormats) {
    SCOPED_TRACE(f.name);
    if (pulse_test::OnPipeWire() && !f.exactOnPipeWire) continue;
    NullSink sink("orvanta_format", f);
    ASSERT_TRUE(sink.loaded()) << "pactl could not load a " << f.sinkFormat << " null sink";
    const int out = pulse_test::OutputNumber("orvanta_format");
    const int in = pulse_test::InputNumber("orvanta_format.monitor");
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);
    const int frame = f.channels * f.bits / 8;
    std::vector<std::uint8_t> recorded;
    {
      orvanta::TOrvantaIn capture(nullptr);
      orvanta::TOrvantaOut playback(nullptr);
      Apply(capture, f, in);
      Apply(playback, f, out);
      capture.SetBufferSize(frame * f.rate / 20);
      capture.SetMaxBuffers(4);
      capture.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) {
        recorded.insert(recorded.end(), data, data + size);
      });
      ASSERT_TRUE(capture.Open()) << AllErrors();
      ASSERT_TRUE(playback.Open()) << AllErrors();
      pulse_test::RunLoopFor(200ms);
      // Silence around it: a new stream's first milliseconds may not reach the monitor.
      const std::vector<std::uint8_t> signal = Signal(f, static_cast<std::size_t>(f.rate / 4));
      const std::vector<char> silence(static_cast<std::size_t>(frame * f.rate / 5), 0);
      ASSERT_TRUE(playback.Play(silence.data(), static_cast<std::int32_t>(silence.size())));
      ASSERT_TRUE(playback.Play(reinterpret_cast<const char*>(signal.data()), static_cast<std::int32_t>(signal.size())));
      ASSERT_TRUE(playback.Play(silence.data(), static_cast<std::int32_t>(silence.size())));
      const bool found = pulse_test::RunLoopUntil([&] { return pulse_test::FindBytes(recorded, signal) >= 0; }, 10s);
      const std::vector<std::uint8_t> middle(signal.begin() + signal.size() / 2,
                                             signal.begin() + signal.size() / 2 + 16 * frame);
      EXPECT_TRUE(found) << recorded.size() << " bytes recorded, "
                         << std::count_if(recorded.begin(), recorded.end(), [](std::uint8_t b) { return b != 0; })
                         << " of them not 0; the signal's first frame at "
                         << pulse_test::FindBytes(recorded, std::vector<std::uint8_t>(signal.begin(), signal.begin() + frame))
                         << ", 16 frames from its middle at " << pulse_test::FindBytes(recorded, middle);
      playback.Close();
      capture.Close();
      pulse_test::RunLoopFor(50ms);
    }
    EXPECT_EQ(AllErrors(), "");
  }
}

}  // namespace
