#include "wav_file.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace cli {

WavWriter::~WavWriter() { Abandon(); }

bool WavWriter::Open(const std::string& path, const PcmFormat& format, std::string& error) {
  Abandon();
  if (format.bits != 8 && format.bits != 16) {
    error = "a WAV file holds 8 or 16 bits per sample here";
    return false;
  }
  SF_INFO info{};
  info.samplerate = format.rate;
  info.channels = format.channels;
  info.format = SF_FORMAT_WAV | (format.bits == 8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16);
  path_ = path;
  // A new file of our own (never one that someone put there, or a link to
  // elsewhere), beside the target so that the final rename stays on its disk.
  std::string temp = path + ".part-XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    error = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  tempPath_ = temp;
  // mkstemp makes it private; the recording gets a new file's usual rights.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (!file_) {
    close(fd);
    error = "cannot write '" + path + "': " + sf_strerror(nullptr);
    std::remove(tempPath_.c_str());
    tempPath_.clear();
    return false;
  }
  written_ = 0;
  return true;
}

bool WavWriter::Write(const char* data, std::size_t size, std::string& error) {
  if (!file_) {
    error = "no file is open";
    return false;
  }
  const sf_count_t done = sf_write_raw(file_, data, static_cast<sf_count_t>(size));
  if (done != static_cast<sf_count_t>(size)) {
    error = "cannot write '" + path_ + "': " + sf_strerror(file_);
    return false;
  }
  written_ += size;
  return true;
}

bool WavWriter::Commit(std::string& error) {
  if (!file_) {
    error = "no file is open";
    return false;
  }
  const int closed = sf_close(file_);
  file_ = nullptr;
  if (closed != 0 || std::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    error = "cannot write '" + path_ + "'";
    std::remove(tempPath_.c_str());
    tempPath_.clear();
    return false;
  }
  tempPath_.clear();
  return true;
}

void WavWriter::Abandon() {
  if (file_) sf_close(file_);
  file_ = nullptr;
  if (!tempPath_.empty()) std::remove(tempPath_.c_str());
  tempPath_.clear();
}

namespace {

// The length that a RIFF (or big-endian RIFX) WAV file gives its data chunk,
// and how many bytes follow that chunk's header. libsndfile quietly shortens
// a data chunk to what the file holds; a file cut short must be an error.
struct DataChunk {
  std::uint64_t declared = 0;
  std::uint64_t present = 0;
};

std::optional<DataChunk> FindDataChunk(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::optional<DataChunk> found;
  unsigned char head[12];
  if (std::fread(head, 1, 12, f) == 12 && std::memcmp(head + 8, "WAVE", 4) == 0 &&
      (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RIFX", 4) == 0)) {
    const bool big = head[3] == 'X';
    std::fseek(f, 0, SEEK_END);
    const long fileSize = std::ftell(f);
    long at = 12;
    unsigned char chunk[8];
    while (at >= 0 && at + 8 <= fileSize && std::fseek(f, at, SEEK_SET) == 0 && std::fread(chunk, 1, 8, f) == 8) {
      const std::uint32_t size =
          big ? (std::uint32_t{chunk[4]} << 24 | std::uint32_t{chunk[5]} << 16 | std::uint32_t{chunk[6]} << 8 | chunk[7])
              : (std::uint32_t{chunk[7]} << 24 | std::uint32_t{chunk[6]} << 16 | std::uint32_t{chunk[5]} << 8 | chunk[4]);
      if (std::memcmp(chunk, "data", 4) == 0) {
        found = DataChunk{size, static_cast<std::uint64_t>(fileSize - at - 8)};
        break;
      }
      at += 8 + static_cast<long>(size) + (size & 1);
    }
  }
  std::fclose(f);
  return found;
}

}  // namespace

bool ReadWav(const std::string& path, WavData& out, std::string& error) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    error = "cannot read '" + path + "': " + sf_strerror(nullptr);
    return false;
  }
  const int sub = info.format & SF_FORMAT_SUBMASK;
  const bool ok = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV &&
                  (sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_16) &&
                  (info.channels == 1 || info.channels == 2) && info.samplerate > 0 && info.frames >= 0;
  if (!ok) {
    sf_close(f);
    error = "'" + path + "' is not an 8-bit unsigned or 16-bit PCM WAV file with one or two channels";
    return false;
  }
  out.format = {info.channels, info.samplerate, sub == SF_FORMAT_PCM_U8 ? 8 : 16};
  const auto frameBytes = static_cast<sf_count_t>(info.channels * out.format.bits / 8);
  const auto size = static_cast<std::size_t>(info.frames * frameBytes);
  if (const std::optional<DataChunk> data = FindDataChunk(path);
      data && data->declared != 0xFFFFFFFFu && (data->declared > data->present || data->declared % frameBytes != 0)) {
    sf_close(f);
    error = "'" + path + "' is truncated: " +
            (data->declared > data->present
                 ? "its sound should take " + std::to_string(data->declared) + " bytes, and " +
                       std::to_string(data->present) + " are there"
                 : "its " + std::to_string(data->declared) + " bytes of sound end inside a sample frame");
    return false;
  }
  out.bytes.resize(size);
  sf_count_t got = 0;
  if (out.format.bits == 8) {
    got = sf_read_raw(f, out.bytes.data(), static_cast<sf_count_t>(size));
  } else {
    // Read as samples, so that a big-endian file comes out little-endian too.
    std::vector<short> samples(size / 2);
    got = 2 * sf_read_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto v = static_cast<std::uint16_t>(samples[i]);
      out.bytes[2 * i] = static_cast<char>(v & 0xFF);
      out.bytes[2 * i + 1] = static_cast<char>(v >> 8);
    }
  }
  sf_close(f);
  if (got != static_cast<sf_count_t>(size)) {
    error = "'" + path + "' is truncated: " + std::to_string(got) + " of " + std::to_string(size) +
            " bytes of sound could be read";
    return false;
  }
  return true;
}

}  // namespace cli
