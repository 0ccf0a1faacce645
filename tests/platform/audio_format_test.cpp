/*
 * Checks how wave format records are accepted or refused, named, and widened to the extensible
 * form. Ext and Plain build records whose derived fields agree, and With then bends a field of a
 * copy, so a refusal can be pinned on that field. FormatRefusal, FormatName and WidenFormat get
 * only the inner Format member, yet the expected results depend on the extension behind it, so
 * that member must belong to a whole record whenever its tag says extensible.
 */
#include "platform/audio_format.h"

#include <gtest/gtest.h>

#include <string>

using namespace platform;

namespace {

// A valid of 0 means that all container bits are valid, so this helper cannot build a record that
// states 0 valid bits. For 6 channels of 24 bits the frame is 18 bytes, and at 48000 Hz the byte
// rate is 864000.
WAVEFORMATEXTENSIBLE Ext(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, bool isFloat = false,
                         std::uint16_t valid = 0) {
  WAVEFORMATEXTENSIBLE x{};
  // The division drops a remainder: one 12-bit channel gives 1 byte, so that record still agrees
  // with itself and only its sample width is wrong.
  const auto align = static_cast<std::uint16_t>(channels * bits / 8);
  x.Format = {WAVE_FORMAT_EXTENSIBLE, channels, rate, rate * align, align, bits, 22};
  x.Samples.wValidBitsPerSample = valid ? valid : bits;
  x.dwChannelMask = DefaultChannelMask(channels);
  x.SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  return x;
}

// Returns the larger type so that plain and extensible cases fit one table. The extension stays
// zero and cbSize is 0.
WAVEFORMATEXTENSIBLE Plain(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  WAVEFORMATEXTENSIBLE x{};
  const auto align = static_cast<std::uint16_t>(channels * bits / 8);
  x.Format = {tag, channels, rate, rate * align, align, bits, 0};
  return x;
}

// Works on its own copy, after the derived fields were computed, and recomputes nothing. Setting
// nBlockAlign to 8 therefore leaves the byte rate of the 6-byte frame in place.
template <typename F>
WAVEFORMATEXTENSIBLE With(WAVEFORMATEXTENSIBLE x, F change) {
  change(x);
  return x;
}

}  // namespace

// Every format the service carries opens; every other one is refused with a
// reason that starts with the format's name and says what is wrong.
TEST(FormatRefusal, CarriesTheCommonFormatsAndNamesWhatItRefuses) {
  struct Case {
    const char* what;
    // The whole record is kept here because the sub-format, mask and valid-bit cases need the
    // extension to lie behind Format in memory.
    WAVEFORMATEXTENSIBLE format;
    std::string refusal;  // empty: carried
  };
  const Case cases[] = {
      {"plain u8 mono", Plain(WAVE_FORMAT_PCM, 1, 11025, 8), ""},
      {"plain s16 stereo", Plain(WAVE_FORMAT_PCM, 2, 44100, 16), ""},
      {"plain float stereo", Plain(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32), ""},
      {"u8", Ext(1, 8000, 8), ""},
      {"s24 5.1", Ext(6, 48000, 24), ""},
      {"s32 7.1", Ext(8, 384000, 32), ""},
      {"24 in 32", Ext(2, 48000, 32, false, 24), ""},
      {"float 1 Hz", Ext(2, 1, 32, true), ""},
      {"no positions", With(Ext(4, 48000, 16), [](auto& x) { x.dwChannelMask = 0; }), ""},
      {"64-bit float", Ext(2, 48000, 64, true), "64-bit float, 2 channels, 48000 Hz: only 32-bit float is carried"},
      {"9 channels", Ext(9, 48000, 16), "16-bit PCM, 9 channels, 48000 Hz: more than 8 channels"},
      {"no channels", Ext(0, 48000, 16), "16-bit PCM, 0 channels, 48000 Hz: no channels"},
      {"too fast", Ext(2, 384001, 16), "the rate must be 1 to 384000 Hz"},
      {"rate 0", Ext(2, 0, 16), "the rate must be 1 to 384000 Hz"},
      {"12-bit container", Ext(1, 8000, 12), "12-bit PCM, 1 channel, 8000 Hz: samples must be 8, 16, 24 or 32 bits"},
      {"more valid than held", Ext(2, 8000, 16, false, 17), "17 valid bits in a 16-bit container"},
      {"plain 24-bit", Plain(WAVE_FORMAT_PCM, 2, 48000, 24), "needs the extensible record"},
      {"plain 3 channels", Plain(WAVE_FORMAT_PCM, 3, 48000, 16), "needs the extensible record"},
      {"plain 64-bit float", Plain(WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 64), "only 32-bit float"},
      {"cut short", With(Ext(2, 48000, 24), [](auto& x) { x.Format.cbSize = 21; }), "cbSize 21"},
      {"unknown sub-format", With(Ext(2, 48000, 24), [](auto& x) { x.SubFormat.Data1 = 2; }),
       "an extensible record of an unknown sub-format, 2 channels, 48000 Hz: neither PCM nor IEEE float"},
      {"A-law", Plain(6, 1, 8000, 8), "format tag 0x0006, 1 channel, 8000 Hz: neither PCM nor IEEE float"},
      {"wrong alignment", With(Ext(2, 48000, 24), [](auto& x) { x.Format.nBlockAlign = 8; }),
       "block alignment 8 where a frame is 6 bytes"},
      {"wrong byte rate", With(Ext(2, 48000, 24), [](auto& x) { x.Format.nAvgBytesPerSec = 1; }), "byte rate 1"},
      {"mask for fewer", With(Ext(6, 48000, 24), [](auto& x) { x.dwChannelMask = 0x3; }),
       "channel mask 0x00000003 names 2 speakers for 6 channels"},
      {"unknown speakers", With(Ext(1, 48000, 24), [](auto& x) { x.dwChannelMask = 0x80000000u; }),
       "names unknown speakers"},
  };
  for (const Case& c : cases) {
    const std::string got = FormatRefusal(c.format.Format);
    // A carried format must give exactly no text, while a refusal is matched as a substring, so a
    // case may quote only the telling part.
    if (c.refusal.empty())
      EXPECT_EQ(got, "") << c.what;
    else
      EXPECT_NE(got.find(c.refusal), std::string::npos) << c.what << ": " << got;
  }
}

// The container is named only when it is wider than the valid bits, and a single channel is
// written in the singular.
TEST(FormatName, NamesValidBitsInTheirContainer) {
  EXPECT_EQ(FormatName(Ext(2, 96000, 32, false, 24).Format), "24-bit PCM in 32-bit containers, 2 channels, 96000 Hz");
  EXPECT_EQ(FormatName(Ext(1, 8000, 32, true).Format), "32-bit float, 1 channel, 8000 Hz");
}

// Backends get one record whatever the caller used.
TEST(WidenFormat, GivesAPlainRecordAllBitsValidAndTheStandardSpeakers) {
  const WAVEFORMATEXTENSIBLE plain = WidenFormat(Plain(WAVE_FORMAT_PCM, 2, 44100, 16).Format);
  EXPECT_EQ(plain.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(plain.Format.cbSize, 22);
  EXPECT_EQ(plain.Format.nBlockAlign, 4);
  EXPECT_EQ(plain.Samples.wValidBitsPerSample, 16);
  EXPECT_EQ(plain.dwChannelMask, 0x3u);
  EXPECT_TRUE(SameGuid(plain.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
  EXPECT_TRUE(SameGuid(WidenFormat(Plain(WAVE_FORMAT_IEEE_FLOAT, 1, 8000, 32).Format).SubFormat,
                       KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
  // Four channels match the four bits set in 0x603, and 24 valid bits differ from the 32-bit
  // container, so a widening that refilled the valid bits from the container would show.
  const WAVEFORMATEXTENSIBLE ext = With(Ext(4, 48000, 32, false, 24), [](auto& x) { x.dwChannelMask = 0x603; });
  const WAVEFORMATEXTENSIBLE same = WidenFormat(ext.Format);
  EXPECT_EQ(same.Samples.wValidBitsPerSample, 24);
  EXPECT_EQ(same.dwChannelMask, 0x603u);
  // 8-bit PCM is unsigned with its midpoint at 128, so its silence is 0x80; wider PCM is signed
  // and rests at 0.
  EXPECT_EQ(SilenceByte(WidenFormat(Plain(WAVE_FORMAT_PCM, 1, 8000, 8).Format)), 0x80);
  EXPECT_EQ(SilenceByte(ext), 0);
}
