// Every common format through a real server: a null sink of the format and
// channel map, played into by TOrvantaOut and recorded from its monitor by
// TOrvantaIn, both in that format. PulseAudio passes a stream that matches
// its sink through unchanged, so the signal must come back byte for byte.
// PipeWire mixes in 32-bit float, so 32-bit integers cannot come through it
// exactly, and its graph runs at 48 kHz, so a 96 kHz stream is resampled:
// on PipeWire those two are compared by correlation with a band-limited
// signal instead.
#include <algorithm>
#include <cmath>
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

// Two sweeps that fit in any band a server keeps (200 Hz to 8 kHz, up on
// the left and down on the right) at 0.7 of full scale, so that a
// resampled or converted copy still correlates with them, and neither is
// periodic (one alignment only). Integers or floats, as the format says.
std::vector<std::uint8_t> Sweeps(const ServerFormat& f, std::size_t frames) {
  const std::size_t sample = static_cast<std::size_t>(f.bits / 8);
  std::vector<std::uint8_t> bytes(frames * static_cast<std::size_t>(f.channels) * sample);
  const double seconds = static_cast<double>(frames) / f.rate;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / f.rate;
    for (int c = 0; c < f.channels; ++c) {
      const double f0 = c % 2 ? 8000 : 200, f1 = c % 2 ? 200 : 8000;
      const double v = 0.7 * std::sin(2 * M_PI * (f0 * t + (f1 - f0) * t * t / (2 * seconds)));
      std::uint32_t word;
      if (f.sampleFormat == orvanta::sfFloat) {
        const float x = static_cast<float>(v);
        std::memcpy(&word, &x, 4);
      } else {
        word = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v * 2147483647.0)));
      }
      std::memcpy(bytes.data() + (i * static_cast<std::size_t>(f.channels) + static_cast<std::size_t>(c)) * sample,
                  &word, sample);
    }
  }
  return bytes;
}

// Channel `c` of 32-bit samples (integer or float) as values within +-1.
std::vector<double> Channel(const ServerFormat& f, const std::vector<std::uint8_t>& bytes, int c) {
  const std::size_t frame = static_cast<std::size_t>(f.channels) * 4;
  std::vector<double> out(bytes.size() / frame);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t word;
    std::memcpy(&word, bytes.data() + i * frame + static_cast<std::size_t>(c) * 4, 4);
    if (f.sampleFormat == orvanta::sfFloat) {
      float x;
      std::memcpy(&x, &word, 4);
      out[i] = x;
    } else {
      out[i] = static_cast<std::int32_t>(word) / 2147483648.0;
    }
  }
  return out;
}

// The normalised correlation of `a` with `b` from `offset` on, and their
// ratio of amplitudes.
struct Likeness {
  double correlation = 0, gain = 0;
};
Likeness Compare(const std::vector<double>& a, const std::vector<double>& b, std::size_t offset) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size() && offset + i < b.size(); ++i) {
    ab += a[i] * b[offset + i];
    aa += a[i] * a[i];
    bb += b[offset + i] * b[offset + i];
  }
  if (aa == 0 || bb == 0) return {};
  return {ab / std::sqrt(aa * bb), std::sqrt(bb / aa)};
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

// Loads a null sink of the format, then plays `signal` between silences
// into it while recording its monitor, both in that format, until `done`
// says so (or 10 s passed); `recorded` gets what came. Answers whether
// `done` did.
template <typename Done>
bool PlayWhileRecording(const ServerFormat& f, const std::vector<std::uint8_t>& signal,
                        std::vector<std::uint8_t>& recorded, Done done, std::string& failure) {
  NullSink sink("orvanta_format", f);
  const int out = pulse_test::OutputNumber("orvanta_format");
  const int in = pulse_test::InputNumber("orvanta_format.monitor");
  if (!sink.loaded() || out < 0 || in < 0) {
    failure = std::string("pactl could not load a usable ") + f.sinkFormat + " null sink";
    return false;
  }
  const int frame = f.channels * f.bits / 8;
  orvanta::TOrvantaIn capture(nullptr);
  orvanta::TOrvantaOut playback(nullptr);
  Apply(capture, f, in);
  Apply(playback, f, out);
  capture.SetBufferSize(frame * f.rate / 20);
  capture.SetMaxBuffers(4);
  capture.SetOnData([&](orvanta::TObject*, char* data, std::int32_t size) {
    recorded.insert(recorded.end(), data, data + size);
  });
  if (!capture.Open() || !playback.Open()) {
    failure = "the components did not open";
    return false;
  }
  pulse_test::RunLoopFor(200ms);
  // Silence around it: a new stream's first milliseconds may not reach the monitor.
  const std::vector<char> silence(static_cast<std::size_t>(frame * f.rate / 5), 0);
  const bool played = playback.Play(silence.data(), static_cast<std::int32_t>(silence.size())) &&
                      playback.Play(reinterpret_cast<const char*>(signal.data()), static_cast<std::int32_t>(signal.size())) &&
                      playback.Play(silence.data(), static_cast<std::int32_t>(silence.size()));
  const bool finished = played && pulse_test::RunLoopUntil(done, 10s);
  if (!played) failure = "Play refused a block";
  playback.Close();
  capture.Close();
  pulse_test::RunLoopFor(50ms);
  return finished;
}

TEST_F(PulseTest, EveryFormatComesBackFromANullSinkOfItsOwnFormatByteForByte) {
  for (const ServerFormat& f : kFormats) {
    SCOPED_TRACE(f.name);
    if (pulse_test::OnPipeWire() && !f.exactOnPipeWire) continue;
    const int frame = f.channels * f.bits / 8;
    const std::vector<std::uint8_t> signal = Signal(f, static_cast<std::size_t>(f.rate / 4));
    std::vector<std::uint8_t> recorded;
    std::string failure;
    const bool found = PlayWhileRecording(
        f, signal, recorded, [&] { return pulse_test::FindBytes(recorded, signal) >= 0; }, failure);
    ASSERT_EQ(failure, "") << AllErrors();
    const std::vector<std::uint8_t> middle(signal.begin() + signal.size() / 2,
                                           signal.begin() + signal.size() / 2 + 16 * frame);
    EXPECT_TRUE(found) << recorded.size() << " bytes recorded, "
                       << std::count_if(recorded.begin(), recorded.end(), [](std::uint8_t b) { return b != 0; })
                       << " of them not 0; the signal's first frame at "
                       << pulse_test::FindBytes(recorded, std::vector<std::uint8_t>(signal.begin(), signal.begin() + frame))
                       << ", 16 frames from its middle at " << pulse_test::FindBytes(recorded, middle);
    EXPECT_EQ(AllErrors(), "");
  }
}

// PipeWire mixes in 32-bit float at the graph's rate: 32-bit integers come
// back with 24 bits of precision and 96 kHz is resampled twice. The sweeps
// must come back alike: in both channels, not swapped, at the same level.
TEST_F(PulseTest, FormatsPipeWireConvertsComeBackAlike) {
  if (!pulse_test::OnPipeWire()) GTEST_SKIP() << "PulseAudio passes these through exactly (the test above)";
  for (const ServerFormat& f : kFormats) {
    if (f.exactOnPipeWire) continue;
    SCOPED_TRACE(f.name);
    const std::size_t frame = static_cast<std::size_t>(f.channels * f.bits / 8);
    const std::vector<std::uint8_t> signal = Sweeps(f, static_cast<std::size_t>(f.rate / 4));
    std::vector<std::uint8_t> recorded;
    std::string failure;
    // Three seconds of recording is room for any server's delay.
    const std::size_t enough = frame * static_cast<std::size_t>(f.rate) * 3;
    PlayWhileRecording(f, signal, recorded, [&] { return recorded.size() >= enough; }, failure);
    ASSERT_EQ(failure, "") << AllErrors();
    EXPECT_EQ(AllErrors(), "");
    // Where the left sweep's middle lies in the recording, then both
    // channels compared there, over the middle half of the signal.
    const std::vector<double> left = Channel(f, signal, 0), right = Channel(f, signal, 1);
    const std::vector<double> gotLeft = Channel(f, recorded, 0), gotRight = Channel(f, recorded, 1);
    const std::size_t quarter = left.size() / 4;
    const std::vector<double> probe(left.begin() + static_cast<std::ptrdiff_t>(quarter),
                                    left.begin() + static_cast<std::ptrdiff_t>(3 * quarter));
    std::size_t best = 0;
    double bestScore = -2;
    for (std::size_t at = 0; at + probe.size() <= gotLeft.size(); ++at) {
      double score = 0;
      for (std::size_t i = 0; i < probe.size(); i += 4) score += probe[i] * gotLeft[at + i];
      if (score > bestScore) bestScore = score, best = at;
    }
    const std::vector<double> rightProbe(right.begin() + static_cast<std::ptrdiff_t>(quarter),
                                         right.begin() + static_cast<std::ptrdiff_t>(3 * quarter));
    const Likeness l = Compare(probe, gotLeft, best), r = Compare(rightProbe, gotRight, best);
    EXPECT_GT(l.correlation, 0.99) << "left, at frame " << best << " of " << gotLeft.size();
    EXPECT_GT(r.correlation, 0.99) << "right, at frame " << best << " of " << gotRight.size();
    EXPECT_NEAR(l.gain, 1.0, 0.05);
    EXPECT_NEAR(r.gain, 1.0, 0.05);
  }
}

}  // namespace
