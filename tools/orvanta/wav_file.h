// WAV files holding raw sample bytes exactly as the components see them:
// integer PCM of 8 (unsigned), 16, 24 or 32 bits (signed little-endian), or
// 32-bit float, in 1 to 8 channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cli {

class WavTarget;

struct PcmFormat {
  int channels = 1;
  int rate = 8000;
  int bits = 8;            // a sample's container
  bool isFloat = false;    // 32-bit IEEE float rather than integers
  int validBits = 0;       // the container's high bits that are used; 0: all
  int frameBytes() const { return channels * bits / 8; }
};

// What tests may change in the writer; a user never does.
struct WavWriterTuning {
  // The largest RIFF size that a plain WAV file declares: a file that would
  // declare more becomes RF64, its lengths in the ds64 chunk.
  std::uint64_t largestRiff = 0xFFFFFFFFu;
  // Sound written between two rewrites of the header's lengths.
  double headerEverySeconds = 2;
};

// Writes a regular file only. Open checks the target before anything is
// recorded: a symbolic link is followed to its target; a target that exists
// and is not a regular file (a device, a FIFO, a directory) is refused, and so
// is one we may not write. The sound goes into a temporary file beside the
// target, which Commit renames into place with the old file's permissions, so
// that a failed run never leaves a half-written file behind.
//
// The file starts as a plain WAV file with room kept (a JUNK chunk) for the
// 64-bit lengths of RF64, which it becomes past 4 GiB. Its fmt chunk is the
// plain PCM one for 8 and 16 bits in one or two channels, and the
// extensible one (valid bits, the standard speaker positions, PCM or float)
// for every other format. Its header's lengths are rewritten every few
// seconds of sound, so that a process killed outright leaves a playable file
// up to the last rewrite.
class WavWriter {
 public:
  explicit WavWriter(WavWriterTuning tuning = {});
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();  // abandons an uncommitted file

  bool Open(const std::string& path, const PcmFormat& format, std::string& error);
  // On a failure (a full disk, a file size limit) the whole sample frames
  // that reached the file are kept and the rest cut off: Commit then puts
  // them in place as a valid file.
  bool Write(const char* data, std::size_t size, std::string& error);
  bool Commit(std::string& error);
  void Abandon();
  std::uint64_t bytesWritten() const { return written_; }
  // The file that Commit writes: the path, or the target of its link.
  const std::string& target() const;

 private:
  bool WriteHeader(std::string& reason);
  bool KeepWholeFrames(std::string& reason);

  WavWriterTuning tuning_;
  std::unique_ptr<WavTarget> file_;
  PcmFormat format_;
  std::uint64_t written_ = 0;
  std::uint64_t headerStep_ = 0;
  std::uint64_t nextHeader_ = 0;  // where written_ next rewrites the header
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
  unsigned char partial_[32] = {};  // the start of a frame that a pipe delivered in part (8 x 32 bits at most)
  std::size_t partialBytes_ = 0;
  bool ended_ = false;
  int readErrno_ = 0;
};

struct WavData {
  PcmFormat format;
  std::vector<char> bytes;
};

// Reads the whole sound of a WAV file into memory, little-endian. Anything
// but the formats above (missing, truncated, corrupt, other encodings, 64-bit
// float, more than 8 channels) is a one-line error.
bool ReadWav(const std::string& path, WavData& out, std::string& error);

}  // namespace cli
