// WAV files holding raw PCM bytes exactly as the components see them:
// 8-bit unsigned or 16-bit signed little-endian, one or two channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sf_private_tag;

namespace cli {

struct PcmFormat {
  int channels = 1;
  int rate = 8000;
  int bits = 8;
};

// Writes a regular file only. Open checks the target before anything is
// recorded: a symbolic link is followed to its target; a target that exists
// and is not a regular file (a device, a FIFO, a directory) is refused, and so
// is one we may not write. The sound goes into a temporary file beside the
// target, which Commit renames into place with the old file's permissions, so
// that a failed run never leaves a half-written file behind.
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
  // The file that Commit writes: the path, or the target of its link.
  const std::string& target() const { return target_; }

 private:
  sf_private_tag* file_ = nullptr;
  int fd_ = -1;
  std::string path_, target_, tempPath_;
  std::size_t written_ = 0;
};

// Reads a WAV file's sound as it comes, from a file, a pipe or a FIFO ("-" is
// standard input), in bounded memory. Sound of unknown length (a header
// written before its writer knew the length) is read to the end.
class WavReader {
 public:
  WavReader() = default;
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;
  ~WavReader();

  // Reads the header up to the sound. A regular file is checked whole here
  // (cut short, a second data chunk), so that it is refused before playing.
  bool Open(const std::string& path, std::string& error);
  const PcmFormat& format() const { return format_; }
  // Bytes of sound, when the header tells; empty for sound of unknown length.
  std::optional<std::uint64_t> size() const { return size_; }
  // Up to `max` bytes of sound into `out`, little-endian. May give fewer, even
  // none, before the end (a signal interrupted a wait on a pipe); ended()
  // tells the end. False, with the reason, when the sound is cut short.
  bool Read(char* out, std::size_t max, std::size_t& got, std::string& error);
  bool ended() const { return ended_; }

 private:
  bool ReadHeader(std::string& error);
  bool CheckRestOfFile(std::string& error);
  bool ReadExactly(void* out, std::size_t n);  // header bytes; false at the end or on error
  bool Skip(std::uint64_t n);
  std::string Culprit() const;

  int fd_ = -1;
  bool ownFd_ = false;
  bool seekable_ = false;
  bool bigEndian_ = false;
  std::string path_;
  PcmFormat format_;
  std::optional<std::uint64_t> size_;
  std::uint64_t read_ = 0;   // bytes of sound handed out
  std::uint64_t offset_ = 0;  // where the next byte of the input is
  std::size_t frameBytes_ = 1;
  unsigned char partial_[4] = {};  // the start of a frame that a pipe delivered in part
  std::size_t partialBytes_ = 0;
  bool ended_ = false;
  int readErrno_ = 0;
};

struct WavData {
  PcmFormat format;
  std::vector<char> bytes;
};

// Reads the whole sound of a WAV file into memory. Anything other than 8-bit
// unsigned or 16-bit signed PCM with one or two channels (missing, truncated,
// corrupt, other encodings) is a one-line error.
bool ReadWav(const std::string& path, WavData& out, std::string& error);

}  // namespace cli
