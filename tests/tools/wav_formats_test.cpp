// Every sample format through the WAV writer and back: our reader gets the
// format and the bytes back, and so do readers of other makes (libsndfile,
// and soxi where it is installed), which tells that the header is right.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "orvanta_runner.h"
#include "wav_file.h"

namespace orvanta_test {
namespace {

struct Format {
  const char* name;
  cli::PcmFormat format;
  int sndfileSubtype;
  const char* soxEncoding;  // what soxi -e says; null where sox reads no such file
};

const Format kFormats[] = {
    {"u8 mono", {1, 11025, 8}, SF_FORMAT_PCM_U8, "Unsigned Integer PCM"},
    {"s16 stereo", {2, 44100, 16}, SF_FORMAT_PCM_16, "Signed Integer PCM"},
    {"s24 mono", {1, 48000, 24}, SF_FORMAT_PCM_24, "Signed Integer PCM"},
    {"s24 5.1", {6, 48000, 24}, SF_FORMAT_PCM_24, "Signed Integer PCM"},
    {"s32 7.1", {8, 96000, 32}, SF_FORMAT_PCM_32, "Signed Integer PCM"},
    // sox refuses valid bits below the container ("padded samples ... not
    // supported yet"); libsndfile and our reader check it.
    {"24 in 32 stereo", {2, 48000, 32, false, 24}, SF_FORMAT_PCM_32, nullptr},
    {"float stereo", {2, 96000, 32, true}, SF_FORMAT_FLOAT, "Floating Point PCM"},
    {"s16 3 channels", {3, 8000, 16}, SF_FORMAT_PCM_16, "Signed Integer PCM"},
};

class WavFormats : public CommandTest {
 protected:
  // Writes `sound` in `format`; the file's path.
  std::string Write(const cli::PcmFormat& format, const std::string& sound, std::uint64_t largestRiff = 0xFFFFFFFFu) {
    const std::string path = Path("x.wav");
    cli::WavWriter wav({.largestRiff = largestRiff});
    std::string error;
    EXPECT_TRUE(wav.Open(path, format, error)) << error;
    EXPECT_TRUE(wav.Write(sound.data(), sound.size(), error)) << error;
    EXPECT_TRUE(wav.Commit(error)) << error;
    return path;
  }
};

TEST_F(WavFormats, EveryFormatReadsBackAsWritten) {
  for (const Format& f : kFormats) {
    for (const bool rf64 : {false, true}) {
      SCOPED_TRACE(std::string(f.name) + (rf64 ? ", RF64" : ""));
      const std::string sound = RandomBytes(static_cast<std::size_t>(f.format.frameBytes()) * 301, 7);
      const std::string path = Write(f.format, sound, rf64 ? 200 : 0xFFFFFFFFu);
      cli::WavData back;
      std::string error;
      ASSERT_TRUE(cli::ReadWav(path, back, error)) << error;
      EXPECT_EQ(back.format.channels, f.format.channels);
      EXPECT_EQ(back.format.rate, f.format.rate);
      EXPECT_EQ(back.format.bits, f.format.bits);
      EXPECT_EQ(back.format.isFloat, f.format.isFloat);
      EXPECT_EQ(back.format.validBits, f.format.validBits);
      EXPECT_TRUE(std::string(back.bytes.begin(), back.bytes.end()) == sound);

      SF_INFO info{};
      SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
      ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
      std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> closer(file, sf_close);
      EXPECT_EQ(info.channels, f.format.channels);
      EXPECT_EQ(info.samplerate, f.format.rate);
      EXPECT_EQ(info.frames, 301);
      EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, f.sndfileSubtype);
      EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK,
                rf64 ? SF_FORMAT_RF64
                : f.format.channels > 2 || f.format.bits > 16 || f.format.isFloat ? SF_FORMAT_WAVEX
                                                                                  : SF_FORMAT_WAV);
      std::string raw(sound.size(), '\0');
      EXPECT_EQ(sf_read_raw(file, raw.data(), static_cast<sf_count_t>(raw.size())),
                static_cast<sf_count_t>(raw.size()));
      EXPECT_TRUE(raw == sound);
    }
  }
}

// sox is another reader again; it is not always installed.
TEST_F(WavFormats, SoxiReadsWhatWeWrite) {
  if (std::system("command -v soxi >/dev/null 2>&1") != 0) GTEST_SKIP() << "soxi is not installed";
  for (const Format& f : kFormats) {
    if (!f.soxEncoding) continue;
    SCOPED_TRACE(f.name);
    const std::string path = Write(f.format, RandomBytes(static_cast<std::size_t>(f.format.frameBytes()) * 301, 9));
    const auto soxi = [&](const char* option) {
      // Its warnings go apart: it warns of a float file's fmt chunk that
      // lacks a further extension, which the extensible one has no room for.
      const std::string answer = Path("soxi.txt"), warnings = Path("soxi-warnings.txt");
      const std::string command =
          std::string("soxi ") + option + " '" + path + "' >'" + answer + "' 2>'" + warnings + "'";
      const int status = std::system(command.c_str());
      return status == 0 ? ReadFile(answer) : "failed: " + ReadFile(warnings);
    };
    EXPECT_EQ(soxi("-c"), std::to_string(f.format.channels) + "\n");
    EXPECT_EQ(soxi("-r"), std::to_string(f.format.rate) + "\n");
    EXPECT_EQ(soxi("-e"), std::string(f.soxEncoding) + "\n");
    EXPECT_EQ(soxi("-s"), "301\n");
    // Valid bits below the container: which of the two sox names is its own.
    if (f.format.validBits == 0) {
      EXPECT_EQ(soxi("-b"), std::to_string(f.format.bits) + "\n");
    }
  }
}

}  // namespace
}  // namespace orvanta_test
