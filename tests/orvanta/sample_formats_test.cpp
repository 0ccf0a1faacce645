// Every sample format through both components on the virtual device: what
// the input file holds arrives in OnData byte for byte, then silence of the
// format; what Play is given reaches the output file byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "orvanta/orvanta.h"
#include "platform/audio_format.h"

using namespace orvanta;

namespace {

struct Format {
  const char* name;
  int channels, rate, bits;
  TOVSampleFormat sampleFormat;
  int validBits;
  int frame;            // bytes
  int framesPerBuffer;  // small at low rates, so the clock need not run for long
  unsigned char silence;
};

const Format kFormats[] = {
    {"u8 mono", 1, 11025, 8, sfInteger, 0, 1, 64, 0x80},
    {"s16 stereo", 2, 44100, 16, sfInteger, 0, 4, 64, 0},
    {"s16 3 channels at 1 Hz", 3, 1, 16, sfInteger, 0, 6, 2, 0},
    {"s24 packed 5.1", 6, 48000, 24, sfInteger, 0, 18, 64, 0},
    {"s32 7.1", 8, 96000, 32, sfInteger, 0, 32, 64, 0},
    {"24 in 32 stereo", 2, 48000, 32, sfInteger, 24, 8, 64, 0},
    {"float mono", 1, 22050, 32, sfFloat, 0, 4, 64, 0},
    {"float 7.1 at 384 kHz", 8, 384000, 32, sfFloat, 0, 32, 64, 0},
};

template <typename Component>
void Apply(Component& c, const Format& f) {
  c.SetChannels(f.channels);
  c.SetSamples(f.rate);
  c.SetSampleBits(f.bits);
  c.SetSampleFormat(f.sampleFormat);
  c.SetValidBits(f.validBits);
}

double MillisFor(std::size_t bytes, const Format& f) { return 1000.0 * static_cast<double>(bytes) / f.frame / f.rate; }

class SampleFormats : public CaptureTest {};

TEST_F(SampleFormats, CaptureDeliversTheInputByteForByteThenSilence) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    const std::size_t buffer = static_cast<std::size_t>(f.frame * f.framesPerBuffer);
    const std::vector<char> input = UseInputPattern(buffer * 3);
    received.clear();
    Apply(*in, f);
    in->SetBufferSize(static_cast<TOVIBufferSize>(buffer));
    in->SetMaxBuffers(3);
    ASSERT_TRUE(in->Open()) << platform::FormatRefusal(BuildPcmFormat(f.channels, f.rate, f.bits, f.sampleFormat,
                                                                      f.validBits).Format);
    platform::ProcessMessages();
    Run(MillisFor(buffer * 5, f) + 10);
    in->Close();
    platform::ProcessMessages();
    ASSERT_GE(received.size(), buffer * 5);
    EXPECT_TRUE(std::equal(input.begin(), input.end(), received.begin()));
    EXPECT_TRUE(std::all_of(received.begin() + static_cast<std::ptrdiff_t>(input.size()), received.end(),
                            [&](char b) { return static_cast<unsigned char>(b) == f.silence; }));
  }
}

TEST_F(SampleFormats, PlaybackPutsOutWhatItWasGivenByteForByte) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    const std::string path = UseOutputFile();
    const std::vector<char> bytes = UseInputPattern(static_cast<std::size_t>(f.frame * f.framesPerBuffer * 3));
    TOrvantaOut out(nullptr);
    Apply(out, f);
    ASSERT_TRUE(out.Open());
    // Blocks of different lengths, each whole frames.
    const std::size_t cuts[] = {0, static_cast<std::size_t>(f.frame), bytes.size() / 2, bytes.size()};
    for (int k = 0; k < 3; ++k)
      ASSERT_TRUE(out.Play(bytes.data() + cuts[k], static_cast<std::int32_t>(cuts[k + 1] - cuts[k])));
    Run(MillisFor(bytes.size(), f) + 10);
    EXPECT_FALSE(out.IsPlaying());
    out.Close();
    platform::ProcessMessages();
    EXPECT_EQ(ReadFile(path), bytes);
  }
}

// A block that is not a whole number of frames would shift every frame after
// it: Play refuses it and keeps nothing, and the next block plays as if it
// had not been offered.
TEST_F(SampleFormats, PlaybackRefusesABlockOfPartFrames) {
  const Format& f = kFormats[3];  // 18-byte frames
  const std::string path = UseOutputFile();
  const std::vector<char> bytes = UseInputPattern(static_cast<std::size_t>(f.frame * 10));
  TOrvantaOut out(nullptr);
  Apply(out, f);
  ASSERT_TRUE(out.Open());
  EXPECT_FALSE(out.Play(bytes.data(), f.frame + 1));
  EXPECT_EQ(out.QueuedCount(), 0);
  ASSERT_TRUE(out.Play(bytes.data(), static_cast<std::int32_t>(bytes.size())));
  Run(MillisFor(bytes.size(), f) + 10);
  out.Close();
  platform::ProcessMessages();
  EXPECT_EQ(ReadFile(path), bytes);
}

// A buffer holds whole frames: the bytes past the last whole one stay
// unused and the stream goes on in the next buffer without a gap. A buffer
// too small for one frame never circulates.
TEST_F(SampleFormats, CaptureBuffersHoldWholeFramesOnly) {
  const Format& f = kFormats[3];  // 18-byte frames; 64 bytes hold 3 of them
  const std::vector<char> input = UseInputPattern(18 * 400);
  Apply(*in, f);
  in->SetBufferSize(64);
  ASSERT_TRUE(in->Open());
  platform::ProcessMessages();
  Run(MillisFor(18 * 30, f) + 1);
  ASSERT_GE(Count("data 54"), 8);
  EXPECT_EQ(Count("data 54"), static_cast<int>(events.size()) - 1);  // and the open
  EXPECT_TRUE(std::equal(received.begin(), received.end(), input.begin()));
  in->Close();
  platform::ProcessMessages();

  events.clear();
  received.clear();
  Apply(*in, kFormats[7]);  // 32-byte frames
  in->SetBufferSize(16);
  ASSERT_TRUE(in->Open());
  platform::ProcessMessages();
  Run(10);
  EXPECT_EQ(in->BufferCount(), 0);
  EXPECT_TRUE(received.empty());
}

}  // namespace
