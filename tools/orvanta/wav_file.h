// WAV files through libsndfile, holding raw PCM bytes exactly as the
// components see them: 8-bit unsigned or 16-bit signed little-endian.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct sf_private_tag;

namespace cli {

struct PcmFormat {
  int channels = 1;
  int rate = 8000;
  int bits = 8;
};

// Writes into a temporary file beside the target and renames it into place
// on Commit, so that a failed run never leaves a half-written file behind.
class WavWriter {
 public:
  WavWriter() = default;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();  // abandons an uncommitted file

  bool Open(const std::string& path, const PcmFormat& format, std::string& error);
  bool Write(const char* data, std::size_t size, std::string& error);
  bool Commit(std::string& error);
  void Abandon();
  std::size_t bytesWritten() const { return written_; }

 private:
  sf_private_tag* file_ = nullptr;
  std::string path_, tempPath_;
  std::size_t written_ = 0;
};

struct WavData {
  PcmFormat format;
  std::vector<char> bytes;
};

// Reads a whole WAV file of 8-bit unsigned or 16-bit signed PCM, one or two
// channels. Anything else (missing, truncated, corrupt, other encodings) is
// a one-line error.
bool ReadWav(const std::string& path, WavData& out, std::string& error);

}  // namespace cli
