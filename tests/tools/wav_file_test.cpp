// The WAV reader, in-process: what it takes, what it refuses, and that a pipe
// reads as a file does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "orvanta_runner.h"
#include "wav_file.h"

namespace orvanta_test {
namespace {

// The length field counts the body alone, while a body of odd length is followed by one zero byte
// so that the next chunk starts on an even offset. Chunk("LIST", "abc") stores 3 as its length and
// comes to 8 + 3 + 1 = 12 bytes.
std::string Chunk(const std::string& id, const std::string& body) {
  return id + Le(static_cast<std::uint32_t>(body.size()), 4) + body + (body.size() % 2 ? std::string(1, '\0') : "");
}

// The 16-byte body of a plain fmt chunk. Frame size and byte rate are derived, so they agree with
// the other fields: Fmt(2, 8000, 16) gives frames of 4 bytes and 32000 bytes a second. A case that
// needs them to disagree has to splice the result. With tag 0xFFFE the caller must append the
// extension itself.
std::string Fmt(int channels, int rate, int bits, int tag = 1) {
  const int align = channels * bits / 8;
  return Le(tag, 2) + Le(channels, 2) + Le(rate, 4) + Le(rate * align, 4) + Le(align, 2) + Le(bits, 2);
}

// The default size is a marker meaning "work it out": 4 bytes for "WAVE" plus the chunks. Any
// other value is written as given, which is how a case gets a header whose length was left at 0.
std::string Riff(const std::string& chunks, std::uint32_t size = 0xFFFFFFF0u) {
  return "RIFF" + Le(size == 0xFFFFFFF0u ? static_cast<std::uint32_t>(4 + chunks.size()) : size, 4) + "WAVE" + chunks;
}

// Big-endian bytes of v.
std::string Be(std::uint32_t v, int bytes) {
  std::string s;
  // Highest byte first, so Be(36, 4) ends in the byte 0x24 after three zero bytes.
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// One input and its expected outcome. A null refusal means the file must read and give exactly
// `sound`; otherwise it must fail, and `sound` is not looked at.
struct Case {
  const char* name;
  std::string file;
  std::string sound;     // what must come out, when it reads
  const char* refusal;   // a part of the error, when it must not
};

class WavReaderTest : public CommandTest {
 protected:
  ::testing::AssertionResult Reads(const std::string& path, const Case& c) {
    cli::WavData wav;
    std::string error;
    const bool ok = cli::ReadWav(path, wav, error);
    // A refusal has to be the right one: the error must contain the expected words, so a file
    // turned down for some other reason still fails the test. It must also hold no newline, since
    // the commands promise one-line errors.
    if (c.refusal) {
      if (ok) return ::testing::AssertionFailure() << "read " << wav.bytes.size() << " bytes";
      if (error.find(c.refusal) == std::string::npos) return ::testing::AssertionFailure() << error;
      if (error.find('\n') != std::string::npos) return ::testing::AssertionFailure() << "two lines: " << error;
      return ::testing::AssertionSuccess();
    }
    if (!ok) return ::testing::AssertionFailure() << error;
    if (std::string(wav.bytes.begin(), wav.bytes.end()) != c.sound)
      return ::testing::AssertionFailure() << wav.bytes.size() << " bytes read, not the " << c.sound.size() << " expected";
    return ::testing::AssertionSuccess();
  }

  // The same bytes through a pipe, as `cat file | orvanta play /dev/stdin` gives them.
  ::testing::AssertionResult ReadsThroughAPipe(const Case& c) {
    int fds[2];
    if (pipe(fds) != 0) return ::testing::AssertionFailure() << "no pipe";
    // The writing needs its own thread because Reads does not return until the reader is done, and
    // the reader waits for these bytes. A refused file may be left partly unread, so cases should
    // stay small enough to fit in the pipe's buffer, or the join below would never return.
    std::thread writer([&] {
      // In small pieces, so that frames and headers arrive split.
      for (std::size_t at = 0; at < c.file.size(); at += 7)
        if (write(fds[1], c.file.data() + at, std::min<std::size_t>(7, c.file.size() - at)) < 0) break;
      // Closing the write end is what gives the reader its end of file; a sound of unknown length
      // would otherwise be waited on for ever.
      close(fds[1]);
    });
    auto result = Reads("/dev/fd/" + std::to_string(fds[0]), c);
    writer.join();
    // Closed only after the join: while this read end is open, a writer still busy after an early
    // refusal is not killed by SIGPIPE.
    close(fds[0]);
    return result;
  }
};

std::vector<Case> Cases() {
  // The odd 1001 bytes make the data chunk need a pad byte; 1000 bytes are 250 frames of 16-bit
  // stereo.
  const std::string s8 = RandomBytes(1001, 5), s16 = RandomBytes(1000, 6);
  std::string s16Be;  // s16 as a big-endian file holds it
  for (std::size_t i = 0; i < s16.size(); i += 2) s16Be += std::string{s16[i + 1], s16[i]};
  // The length is passed explicitly because the literal contains zero bytes, at which a plain
  // conversion would stop. These 14 bytes follow the 2-byte format code to fill the 16-byte
  // subformat field, and with 2 + 4 + 2 bytes before them make up the extension length of 22.
  const std::string guidTail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  const std::string extensible =
      Fmt(2, 8000, 16, 0xFFFE) + Le(22, 2) + Le(16, 2) + Le(3, 4) + Le(1, 2) + guidTail;
  // RF64: the lengths past 4 GiB go in a ds64 chunk; the 32-bit ones say so.
  const auto le64 = [](std::uint64_t v) {
    return Le(static_cast<std::uint32_t>(v), 4) + Le(static_cast<std::uint32_t>(v >> 32), 4);
  };
  const auto rf64 = [](const std::string& chunks) { return "RF64" + Le(0xFFFFFFFF, 4) + "WAVE" + chunks; };
  // The 72 is everything the RIFF length counts before the sound: 4 for "WAVE", 36 for this ds64
  // chunk, 24 for fmt and 8 for the data header. The third value is the frame count, 1000 / 4 =
  // 250, and the last an empty table.
  const std::string ds64 =
      Chunk("ds64", le64(72 + s16.size()) + le64(s16.size()) + le64(s16.size() / 4) + Le(0, 4));
  // Each sample of `size` bytes turned around, as a RIFX file holds it.
  const auto bigEndian = [](const std::string& le, std::size_t size) {
    std::string be = le;
    for (std::size_t i = 0; i + size <= be.size(); i += size) std::reverse(be.begin() + i, be.begin() + i + size);
    return be;
  };
  // Here 36 is 4 for "WAVE", 24 for fmt and 8 for the data header. No pad byte is added, so
  // `sound` should have an even length, and it must already be big-endian.
  const auto rifx = [](int tag, int channels, int rate, int bits, const std::string& sound) {
    const int align = channels * bits / 8;
    return "RIFX" + Be(static_cast<std::uint32_t>(36 + sound.size()), 4) + "WAVE" + "fmt " + Be(16, 4) +
           Be(tag, 2) + Be(channels, 2) + Be(rate, 4) + Be(rate * align, 4) + Be(align, 2) + Be(bits, 2) + "data" +
           Be(static_cast<std::uint32_t>(sound.size()), 4) + sound;
  };
  // `bits` is the container and `valid` the bits used in it, so 32 and 24 describe 24-bit samples
  // in 4-byte slots. `sub` is the real encoding, 1 for PCM and 3 for float.
  const auto extensibleOf = [&](int channels, int bits, int valid, int sub) {
    return Fmt(channels, 8000, bits, 0xFFFE) + Le(22, 2) + Le(valid, 2) + Le(0, 4) + Le(sub, 2) + guidTail;
  };
  const std::string s24 = s16.substr(0, 996);  // 166 frames of 24-bit stereo
  // Sounds are trimmed to whole frames so that a case tests only what it is named for: 990 bytes
  // are 55 frames of 24-bit 5.1, and 992 are 31 frames of eight 32-bit channels. The exception is
  // deliberate: 999 bytes of 16-bit stereo leave 3 over after 249 frames.
  return {
      {"24_bit_stereo_plain", Wav(8000, 2, 24, s24), s24, nullptr},
      {"24_bit_5_1_extensible", Riff(Chunk("fmt ", extensibleOf(6, 24, 24, 1)) + Chunk("data", s24.substr(0, 990))),
       s24.substr(0, 990), nullptr},
      {"24_in_32_extensible", Riff(Chunk("fmt ", extensibleOf(2, 32, 24, 1)) + Chunk("data", s16)), s16, nullptr},
      {"float_extensible", Riff(Chunk("fmt ", extensibleOf(2, 32, 32, 3)) + Chunk("data", s16)), s16, nullptr},
      {"float_plain", Riff(Chunk("fmt ", Fmt(1, 8000, 32, 3)) + Chunk("data", s16)), s16, nullptr},
      {"32_bit_8_channels", Riff(Chunk("fmt ", extensibleOf(8, 32, 32, 1)) + Chunk("data", s16.substr(0, 992))),
       s16.substr(0, 992), nullptr},
      {"rifx_24_bit_stereo", rifx(1, 2, 8000, 24, bigEndian(s24, 3)), s24, nullptr},
      {"rifx_float_mono", rifx(3, 1, 8000, 32, bigEndian(s16, 4)), s16, nullptr},
      {"64_bit_float", Riff(Chunk("fmt ", Fmt(2, 8000, 64, 3)) + Chunk("data", s16.substr(0, 992))), "",
       "64-bit float, 2 channel(s)"},
      {"nine_channels", Wav(8000, 9, 16, s16.substr(0, 990)), "", "9 channel(s)"},
      {"valid_bits_beyond_the_container", Riff(Chunk("fmt ", extensibleOf(2, 16, 20, 1)) + Chunk("data", s16)), "",
       "20-bit PCM in 16-bit containers"},
      {"plain_8_bit", Wav(8000, 1, 8, s8), s8, nullptr},
      {"16_bit_stereo", Wav(44100, 2, 16, s16), s16, nullptr},
      {"other_chunks_and_odd_padding",
       Riff(Chunk("LIST", "abc") + Chunk("fmt ", Fmt(1, 8000, 8)) + Chunk("fact", "12345") + Chunk("data", s8) +
            Chunk("LIST", "tail")),
       s8, nullptr},
      {"extensible_pcm", Riff(Chunk("fmt ", extensible) + Chunk("data", s16)), s16, nullptr},
      {"big_endian_rifx",
       "RIFX" + Be(static_cast<std::uint32_t>(36 + s16.size()), 4) + "WAVE" + "fmt " + Be(16, 4) + Be(1, 2) +
           Be(1, 2) + Be(8000, 4) + Be(16000, 4) + Be(2, 2) + Be(16, 2) + "data" +
           Be(static_cast<std::uint32_t>(s16.size()), 4) + s16Be,
       s16, nullptr},
      {"length_unknown_runs_to_the_end", Wav(8000, 1, 8, s8, 0xFFFFFFFF), s8, nullptr},
      {"lengths_left_at_zero_run_to_the_end",
       Riff(Chunk("fmt ", Fmt(1, 8000, 8)) + "data" + Le(0, 4) + s8, 0), s8, nullptr},
      {"rf64", rf64(ds64 + Chunk("fmt ", Fmt(2, 8000, 16)) + "data" + Le(0xFFFFFFFF, 4) + s16), s16, nullptr},
      {"rf64_its_data_size_taken_from_ds64",
       rf64(ds64 + Chunk("fmt ", Fmt(2, 8000, 16)) + "data" + Le(0xFFFFFFFF, 4) + s16 + Chunk("LIST", "tail")), s16,
       nullptr},
      {"rf64_without_ds64", rf64(Chunk("fmt ", Fmt(2, 8000, 16)) + "data" + Le(0xFFFFFFFF, 4) + s16), "", "no ds64"},
      {"rf64_cut_short", rf64(ds64 + Chunk("fmt ", Fmt(2, 8000, 16)) + "data" + Le(0xFFFFFFFF, 4) + s16.substr(0, 500)),
       "", "truncated"},
      {"empty_file", "", "", "not a WAV file"},
      {"not_riff", RandomBytes(3000, 3), "", "not a WAV file"},
      {"cut_short", Wav(8000, 1, 8, s8.substr(0, 100), 1000), "", "truncated"},
      {"ends_inside_a_frame", Wav(8000, 2, 16, s16.substr(0, 999)), "", "inside a sample frame"},
      {"no_data_chunk", Riff(Chunk("fmt ", Fmt(1, 8000, 8))), "", "no data chunk"},
      {"sound_before_fmt", Riff(Chunk("data", s8) + Chunk("fmt ", Fmt(1, 8000, 8))), "", "before its fmt"},
      {"24_bit_mono", Wav(8000, 1, 24, s16.substr(0, 999)), s16.substr(0, 999), nullptr},
      {"three_channels", Wav(8000, 3, 8, s16.substr(0, 999)), s16.substr(0, 999), nullptr},
      {"8_bit_float", Riff(Chunk("fmt ", Fmt(1, 8000, 8, 3)) + Chunk("data", s8)), "", "8-bit float"},
      {"not_pcm", Riff(Chunk("fmt ", Fmt(1, 8000, 8, 6)) + Chunk("data", s8)), "", "another encoding"},
      {"frame_size_lies", Riff(Chunk("fmt ", Fmt(1, 8000, 8).substr(0, 12) + Le(4, 2) + Le(8, 2)) + Chunk("data", s8)),
       "", "frames of 4 bytes"},
  };
}

TEST_F(WavReaderTest, TakesPcmWavFilesAndRefusesTheRestWithOneLine) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("in.wav"), c.file);
    EXPECT_TRUE(Reads(Path("in.wav"), c));
  }
}

// A pipe cannot seek, so the reader must reach the same sound, or the same refusal, by reading
// forward only.
TEST_F(WavReaderTest, APipeReadsAsAFileDoes) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ReadsThroughAPipe(c));
  }
}

// Where a file could be read two ways (its first data chunk or a later one),
// the reader refuses it rather than pick one.
TEST_F(WavReaderTest, AFileWithTwoDataChunksIsRefused) {
  // The first case shows that even an empty second data chunk is enough for a refusal.
  const std::string fmt = Chunk("fmt ", Fmt(1, 8000, 8));
  const Case cases[] = {
      {"sixteen_then_none", Riff(fmt + Chunk("data", RandomBytes(16, 7)) + Chunk("data", "")), "", "more than one data"},
      {"hundred_then_more", Riff(fmt + Chunk("data", RandomBytes(100, 8)) + Chunk("data", RandomBytes(168, 9))), "",
       "more than one data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("in.wav"), c.file);
    EXPECT_TRUE(Reads(Path("in.wav"), c));
  }
}

TEST_F(WavReaderTest, StreamsInBoundedPieces) {
  const std::string sound = RandomBytes(80000, 10);
  WriteFile(Path("in.wav"), Wav(8000, 1, 16, sound));
  cli::WavReader reader;
  std::string error;
  ASSERT_TRUE(reader.Open(Path("in.wav"), error)) << error;
  ASSERT_TRUE(reader.size().has_value());
  EXPECT_EQ(*reader.size(), sound.size());
  std::string got;
  char block[4097];  // an odd size: pieces must still hold whole frames
  // The loop relies on ended() alone, and the ASSERT on Read leaves the test at the first error
  // instead of going round again.
  while (!reader.ended()) {
    std::size_t n = 0;
    ASSERT_TRUE(reader.Read(block, sizeof block, n, error)) << error;
    EXPECT_EQ(n % 2, 0u);
    got.append(block, n);
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print 80000 random bytes, as EXPECT_EQ
  // would.
  EXPECT_TRUE(got == sound);
}

// Both must already fail in Open, with the path in single quotes in the message.
TEST_F(WavReaderTest, AFolderOrAMissingFileIsNamed) {
  for (const std::string& path : {dir_.string(), Path("missing.wav").string()}) {
    cli::WavReader reader;
    std::string error;
    EXPECT_FALSE(reader.Open(path, error));
    EXPECT_NE(error.find("'" + path + "'"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace orvanta_test
