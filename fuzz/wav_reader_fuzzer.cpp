// Fuzz target for the WAV reader: any file either reads as exactly the
// sound its first data chunk holds, or fails with a message. A read that
// succeeds with bytes lost, added or from elsewhere in the file aborts.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "wav_file.h"

namespace {

[[noreturn]] void Broken(const std::string& why) {
  std::fprintf(stderr, "invariant broken: %s\n", why.c_str());
  std::abort();
}

std::uint32_t Word(const std::uint8_t* p, bool big) {
  return big ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
             : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
}

// The first data chunk of a RIFF, RIFX or RF64 WAVE file, walking the
// top-level chunks; found = false when there is none.
struct DataChunk {
  bool found = false;
  bool big = false;
  std::size_t at = 0;         // where its bytes begin
  std::uint64_t declared = 0;
  bool toEnd = false;         // its length is "unknown": the sound runs to the end
};

DataChunk FirstDataChunk(const std::uint8_t* data, std::size_t size) {
  DataChunk d;
  if (size < 12 || std::memcmp(data + 8, "WAVE", 4) != 0) return d;
  const bool rf64 = std::memcmp(data, "RF64", 4) == 0;
  if (std::memcmp(data, "RIFX", 4) == 0) d.big = true;
  else if (std::memcmp(data, "RIFF", 4) != 0 && !rf64) return d;
  constexpr std::uint32_t kUnknown = 0xFFFFFFFFu;
  const std::uint32_t riff = Word(data + 4, d.big);
  std::uint64_t ds64Data = 0;  // RF64: the data chunk's length when its own says "unknown"
  std::size_t at = 12;
  while (at + 8 <= size) {
    const std::uint32_t length = Word(data + at + 4, d.big);
    if (rf64 && std::memcmp(data + at, "ds64", 4) == 0 && length >= 24 && at + 24 <= size)
      ds64Data = std::uint64_t{Word(data + at + 16, false)} | std::uint64_t{Word(data + at + 20, false)} << 32;
    if (std::memcmp(data + at, "data", 4) == 0) {
      d.found = true;
      d.at = at + 8;
      if (rf64 && length == kUnknown) {
        d.declared = ds64Data;
        d.toEnd = ds64Data == 0;
      } else {
        d.declared = length;
        d.toEnd = length == kUnknown || (length == 0 && (riff == 0 || riff == kUnknown));
      }
      return d;
    }
    at += 8 + std::size_t{length} + (length & 1);
  }
  return d;
}

const std::string& Path() {
  static const std::string path = [] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string p = std::string(dir) + "/orvanta-wav-fuzz-" + std::to_string(getpid()) + ".wav";
    std::atexit([] { std::remove(Path().c_str()); });
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::ofstream(Path(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  cli::WavData wav;
  std::string error;
  if (!cli::ReadWav(Path(), wav, error)) {
    if (error.empty()) Broken("a failed read without a message");
    return 0;
  }
  if (!error.empty()) Broken("a successful read with an error message");
  const int frame = wav.format.channels * wav.format.bits / 8;
  const int bits = wav.format.bits;
  const bool sizeOk = wav.format.isFloat ? bits == 32 : bits == 8 || bits == 16 || bits == 24 || bits == 32;
  if (!sizeOk || wav.format.channels < 1 || wav.format.channels > 8 || wav.format.rate <= 0 ||
      wav.bytes.size() % static_cast<std::size_t>(frame) != 0)
    Broken("a successful read of a format the reader does not take");

  const DataChunk chunk = FirstDataChunk(data, size);
  if (!chunk.found) Broken("a successful read of a file without a data chunk");
  const std::size_t present = size - chunk.at;
  // A writer that could not go back to fill in the lengths leaves them at
  // "unknown" (all ones) or 0: such sound runs to the end of the file.
  if (!chunk.toEnd && chunk.declared > present) Broken("a successful read of a file cut short");
  const std::size_t expected = chunk.toEnd ? present : static_cast<std::size_t>(chunk.declared);
  if (wav.bytes.size() != expected)
    Broken("read " + std::to_string(wav.bytes.size()) + " bytes where the data chunk holds " +
           std::to_string(expected));
  const std::size_t sample = static_cast<std::size_t>(bits / 8);
  for (std::size_t i = 0; i < expected; ++i) {
    // Samples of a big-endian file come out little-endian: each turned around.
    const std::size_t from = chunk.big ? i - i % sample + (sample - 1 - i % sample) : i;
    if (wav.bytes[i] != static_cast<char>(data[chunk.at + from])) Broken("the bytes read are not the data chunk's");
  }
  return 0;
}
