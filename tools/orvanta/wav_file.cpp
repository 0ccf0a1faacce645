// The WAV reader: RIFF (or big-endian RIFX, or RF64 with its 64-bit lengths
// in a ds64 chunk) chunks read in order, so that a pipe reads the same as a
// file, and one parse decides both where the sound is and how long it is.
#include "wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include "posix_io_win.h"
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cli {
namespace {

constexpr std::uint32_t kUnknownLength = 0xFFFFFFFFu;
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The last eight bytes of the PCM and float sub-format GUIDs of an
// extensible header, whose first field is the format tag.
constexpr unsigned char kGuidTail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::size_t kLongestFmt = 4096;

std::uint32_t Get(const unsigned char* p, int bytes, bool big) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint32_t{p[big ? bytes - 1 - i : i]} << (8 * i);
  return v;
}

// The encoding of a fmt chunk of `keep` bytes: the format tag, or the
// extensible header's sub-format with its valid bits. False when it is
// neither PCM nor float.
bool ReadEncoding(const unsigned char* fmt, std::size_t keep, bool big, bool& isFloat, std::uint32_t& valid) {
  const std::uint32_t tag = Get(fmt, 2, big);
  valid = Get(fmt + 14, 2, big);
  if (tag == kFormatExtensible) {
    if (keep < 40 || Get(fmt + 16, 2, big) < 22) return false;
    const std::uint32_t sub = Get(fmt + 24, 4, big);
    if ((sub != kFormatPcm && sub != kFormatFloat) || Get(fmt + 28, 2, big) != 0 || Get(fmt + 30, 2, big) != 0x10 ||
        std::memcmp(fmt + 32, kGuidTail, sizeof kGuidTail) != 0)
      return false;
    isFloat = sub == kFormatFloat;
    valid = Get(fmt + 18, 2, big);
    return true;
  }
  isFloat = tag == kFormatFloat;
  return tag == kFormatPcm || tag == kFormatFloat;
}

// "24-bit PCM", "20-bit PCM in 24-bit containers", "64-bit float".
std::string Encoding(bool isFloat, std::uint32_t bits, std::uint32_t valid) {
  if (isFloat) return std::to_string(bits) + "-bit float";
  if (valid != bits) return std::to_string(valid) + "-bit PCM in " + std::to_string(bits) + "-bit containers";
  return std::to_string(bits) + "-bit PCM";
}

// Sizes of sample that play: integers of 8, 16, 24 or 32 bits with at least
// one of them valid, or 32-bit floats.
bool Playable(bool isFloat, std::uint32_t bits, std::uint32_t valid) {
  if (isFloat) return bits == 32 && valid == 32;
  return (bits == 8 || bits == 16 || bits == 24 || bits == 32) && valid >= 1 && valid <= bits;
}

// The descriptor that a name such as /dev/stdin or /dev/fd/63 (what a shell's
// <(...) gives) stands for, or -1. Opening such a name again would wait for a
// writer that may already have finished, where the open descriptor holds it all.
int InheritedDescriptor(const std::string& path) {
  if (path == "-" || path == "/dev/stdin") return STDIN_FILENO;
  for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/")}) {
    if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size() || path.size() > prefix.size() + 6) continue;
    const std::string number = path.substr(prefix.size());
    if (number.find_first_not_of("0123456789") == std::string::npos) return std::stoi(number);
  }
  return -1;
}

}  // namespace

WavReader::~WavReader() {
  if (ownFd_) close(fd_);
}

std::string WavReader::Culprit() const { return path_ == "-" ? "standard input" : "'" + path_ + "'"; }

bool WavReader::Open(const std::string& path, std::string& error) {
  path_ = path;
  const int inherited = InheritedDescriptor(path);
  if (inherited >= 0 && (fd_ = fcntl(inherited, F_DUPFD_CLOEXEC, 0)) >= 0) {
    ownFd_ = true;
  } else {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      error = "cannot read " + Culprit() + ": " + std::strerror(errno);
      return false;
    }
    ownFd_ = true;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    error = "cannot read " + Culprit() + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = "cannot read " + Culprit() + ": " + std::strerror(EISDIR);
    return false;
  }
  seekable_ = S_ISREG(st.st_mode) && lseek(fd_, 0, SEEK_CUR) == 0;
  if (!ReadHeader(error)) return false;
  return !seekable_ || CheckRestOfFile(error);
}

bool WavReader::ReadExactly(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t r = read(fd_, p, n);
    if (r <= 0) {  // a signal (EINTR) too: a header that waits on a pipe must not hold up Ctrl-C
      readErrno_ = r < 0 ? errno : 0;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
    offset_ += static_cast<std::uint64_t>(r);
  }
  return true;
}

bool WavReader::Skip(std::uint64_t n) {
  if (seekable_) {
    offset_ += n;
    return lseek(fd_, static_cast<off_t>(offset_), SEEK_SET) >= 0;
  }
  char scrap[4096];
  while (n > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scrap));
    if (!ReadExactly(scrap, step)) return false;
    n -= step;
  }
  return true;
}

bool WavReader::ReadHeader(std::string& error) {
  const std::string notWav = Culprit() + " is not a WAV file";
  const std::string unsupported = Culprit() +
                                  " is not a WAV file of 8, 16, 24 or 32-bit integers or 32-bit floats in 1 to 8 "
                                  "channels";
  unsigned char riff[12];
  if (!ReadExactly(riff, sizeof riff)) {
    error = readErrno_ ? "cannot read " + Culprit() + ": " + std::strerror(readErrno_) : notWav;
    return false;
  }
  const bool rf64 = std::memcmp(riff, "RF64", 4) == 0;
  if (std::memcmp(riff + 8, "WAVE", 4) != 0 ||
      (std::memcmp(riff, "RIFF", 4) && std::memcmp(riff, "RIFX", 4) && !rf64)) {
    error = notWav;
    return false;
  }
  bigEndian_ = riff[3] == 'X';
  const std::uint32_t riffSize = Get(riff + 4, 4, bigEndian_);
  bool haveFormat = false;
  std::optional<std::uint64_t> ds64Data;  // RF64: the data chunk's 64-bit length
  for (;;) {
    unsigned char chunk[8];
    if (!ReadExactly(chunk, sizeof chunk)) {
      error = readErrno_ ? "cannot read " + Culprit() + ": " + std::strerror(readErrno_)
                         : Culprit() + " is not a WAV file: it has no data chunk";
      return false;
    }
    const std::uint32_t length = Get(chunk + 4, 4, bigEndian_);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (haveFormat) {
        error = notWav + ": it has two fmt chunks";
        return false;
      }
      unsigned char fmt[kLongestFmt];
      const std::size_t keep = std::min<std::size_t>(length, kLongestFmt);
      if (length < 16 || !ReadExactly(fmt, keep) || !Skip(length - keep + (length & 1))) {
        error = notWav + ": its fmt chunk is cut short";
        return false;
      }
      const std::uint32_t channels = Get(fmt + 2, 2, bigEndian_);
      const std::uint32_t rate = Get(fmt + 4, 4, bigEndian_);
      const std::uint32_t align = Get(fmt + 12, 2, bigEndian_);
      const std::uint32_t bits = Get(fmt + 14, 2, bigEndian_);
      bool isFloat = false;
      std::uint32_t valid = 0;
      const bool known = ReadEncoding(fmt, keep, bigEndian_, isFloat, valid);
      if (!known || !Playable(isFloat, bits, valid) || channels < 1 || channels > 8 || rate < 1 || rate > 384000) {
        error = unsupported + " (it holds " + (known ? Encoding(isFloat, bits, valid) : "another encoding") + ", " +
                std::to_string(channels) + " channel(s) at " + std::to_string(rate) + " Hz)";
        return false;
      }
      if (align != channels * bits / 8) {
        error = notWav + ": its frames of " + std::to_string(align) + " bytes do not fit " +
                std::to_string(channels) + " channel(s) of " + std::to_string(bits) + " bits";
        return false;
      }
      format_ = {static_cast<int>(channels), static_cast<int>(rate), static_cast<int>(bits), isFloat,
                 valid == bits ? 0 : static_cast<int>(valid)};
      frameBytes_ = align;
      haveFormat = true;
      continue;
    }
    if (rf64 && std::memcmp(chunk, "ds64", 4) == 0) {
      unsigned char ds64[16];
      if (length < 24 || !ReadExactly(ds64, sizeof ds64) || !Skip(length - sizeof ds64 + (length & 1))) {
        error = notWav + ": its ds64 chunk is cut short";
        return false;
      }
      ds64Data = std::uint64_t{Get(ds64 + 8, 4, false)} | std::uint64_t{Get(ds64 + 12, 4, false)} << 32;
      continue;
    }
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) {
        error = notWav + ": its sound comes before its fmt chunk";
        return false;
      }
      // A writer that could not go back to fill in the lengths leaves them
      // at "unknown" or 0: such sound runs to the end of the input.
      if (rf64 && length == kUnknownLength) {
        if (!ds64Data) {
          error = notWav + ": its RF64 lengths have no ds64 chunk";
          return false;
        }
        if (*ds64Data != 0) size_ = *ds64Data;  // else left at zero: to the end, as below
      } else {
        const bool unknown =
            length == kUnknownLength || (length == 0 && (riffSize == 0 || riffSize == kUnknownLength));
        if (!unknown) size_ = length;
      }
      if (size_ && *size_ % frameBytes_ != 0) {
        error = Culprit() + " is truncated: its " + std::to_string(*size_) + " bytes of sound end inside a sample frame";
        return false;
      }
      return true;
    }
    if (!Skip(std::uint64_t{length} + (length & 1))) {
      error = notWav + ": it has no data chunk";
      return false;
    }
  }
}

// A regular file is looked at whole before its sound is played: cut short,
// or holding a second data chunk (a reader could take either), it is refused.
bool WavReader::CheckRestOfFile(std::string& error) {
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    error = "cannot read " + Culprit() + ": " + std::strerror(errno);
    return false;
  }
  const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t soundStart = offset_;
  const std::uint64_t present = fileSize - soundStart;
  if (!size_) {
    if (present % frameBytes_ != 0) {
      error = Culprit() + " is truncated: its " + std::to_string(present) + " bytes of sound end inside a sample frame";
      return false;
    }
    size_ = present;
    return true;  // the sound runs to the end: nothing follows it
  }
  if (*size_ > present) {
    error = Culprit() + " is truncated: its sound should take " + std::to_string(*size_) + " bytes, and " +
            std::to_string(present) + " are there";
    return false;
  }
  std::uint64_t at = soundStart + *size_ + (*size_ & 1);
  unsigned char chunk[8];
  while (at + 8 <= fileSize && pread(fd_, chunk, 8, static_cast<off_t>(at)) == 8) {
    if (std::memcmp(chunk, "data", 4) == 0) {
      error = Culprit() + " is not a WAV file: it has more than one data chunk";
      return false;
    }
    const std::uint32_t length = Get(chunk + 4, 4, bigEndian_);
    at += 8 + std::uint64_t{length} + (length & 1);
  }
  return true;
}

bool WavReader::Read(char* out, std::size_t max, std::size_t& got, std::string& error) {
  got = 0;
  if (ended_) return true;
  if (size_) max = static_cast<std::size_t>(std::min<std::uint64_t>(max, *size_ - read_));
  max -= max % frameBytes_;
  if (max == 0 && (!size_ || read_ < *size_)) {
    error = "no room for one sample frame";
    return false;
  }
  std::memcpy(out, partial_, partialBytes_);
  std::size_t have = partialBytes_;
  partialBytes_ = 0;
  bool end = max == 0;
  while (!end && have < max) {
    const ssize_t r = read(fd_, out + have, max - have);
    if (r < 0 && errno == EINTR) break;  // the caller looks at its signals and comes back
    if (r < 0) {
      error = "cannot read " + Culprit() + ": " + std::strerror(errno);
      return false;
    }
    if (r == 0) {
      end = true;
      break;
    }
    have += static_cast<std::size_t>(r);
    if (have % frameBytes_ == 0) break;  // whole frames: hand them over now
  }
  // Keep the start of a frame that has not wholly arrived for the next call.
  partialBytes_ = have % frameBytes_;
  got = have - partialBytes_;
  std::memcpy(partial_, out + got, partialBytes_);
  read_ += got;
  // RIFX holds every sample big-endian: each turns around in place.
  const std::size_t sample = static_cast<std::size_t>(format_.bits / 8);
  if (bigEndian_ && sample > 1)
    for (std::size_t i = 0; i + sample <= got; i += sample) std::reverse(out + i, out + i + sample);
  if (size_ && read_ == *size_) end = true;
  if (end) {
    ended_ = true;
    if (partialBytes_ != 0) {
      error = Culprit() + " is truncated: its sound ends inside a sample frame";
      return false;
    }
    if (size_ && read_ < *size_) {
      error = Culprit() + " is truncated: its sound should take " + std::to_string(*size_) + " bytes, and " +
              std::to_string(read_) + " are there";
      return false;
    }
  }
  return true;
}

bool ReadWav(const std::string& path, WavData& out, std::string& error) {
  WavReader reader;
  if (!reader.Open(path, error)) return false;
  out.format = reader.format();
  out.bytes.clear();
  std::vector<char> block(1 << 16);
  while (!reader.ended()) {
    std::size_t got = 0;
    if (!reader.Read(block.data(), block.size(), got, error)) return false;
    out.bytes.insert(out.bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
  }
  return true;
}

}  // namespace cli
