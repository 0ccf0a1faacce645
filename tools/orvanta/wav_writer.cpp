// The WAV writer, the same on every platform: PCM (8-bit unsigned or 16-bit
// signed, one or two channels) behind an 80-byte header whose JUNK chunk
// turns into ds64 when the file outgrows what 32-bit lengths can say.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "wav_file.h"
#include "wav_target.h"

namespace cli {
namespace {

constexpr std::size_t kHeaderBytes = 80;
constexpr std::size_t kDs64Bytes = 28;  // RIFF size, data size, sample count (64-bit each), table length
constexpr std::uint32_t kUnknown32 = 0xFFFFFFFFu;

void Put(unsigned char* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void Header(unsigned char (&h)[kHeaderBytes], const PcmFormat& f, std::uint64_t dataBytes, std::uint64_t largestRiff) {
  const std::uint64_t align = static_cast<std::uint64_t>(f.channels * f.bits / 8);
  const std::uint64_t riff = kHeaderBytes - 8 + dataBytes + (dataBytes & 1);
  const bool rf64 = riff > largestRiff;
  std::memset(h, 0, sizeof h);
  std::memcpy(h, rf64 ? "RF64" : "RIFF", 4);
  Put(h + 4, rf64 ? kUnknown32 : riff, 4);
  std::memcpy(h + 8, rf64 ? "WAVEds64" : "WAVEJUNK", 8);
  Put(h + 16, kDs64Bytes, 4);
  if (rf64) {
    Put(h + 20, riff, 8);
    Put(h + 28, dataBytes, 8);
    Put(h + 36, dataBytes / align, 8);
  }
  std::memcpy(h + 48, "fmt ", 4);
  Put(h + 52, 16, 4);
  Put(h + 56, 1, 2);  // PCM
  Put(h + 58, static_cast<std::uint64_t>(f.channels), 2);
  Put(h + 60, static_cast<std::uint64_t>(f.rate), 4);
  Put(h + 64, static_cast<std::uint64_t>(f.rate) * align, 4);
  Put(h + 68, align, 2);
  Put(h + 70, static_cast<std::uint64_t>(f.bits), 2);
  std::memcpy(h + 72, "data", 4);
  Put(h + 76, rf64 ? kUnknown32 : dataBytes, 4);
}

}  // namespace

WavWriter::WavWriter(WavWriterTuning tuning) : tuning_(tuning) {}
WavWriter::~WavWriter() { Abandon(); }

const std::string& WavWriter::target() const {
  static const std::string none;
  return file_ ? file_->target() : none;
}

bool WavWriter::Open(const std::string& path, const PcmFormat& format, std::string& error) {
  Abandon();
  if (format.bits != 8 && format.bits != 16) {
    error = "a WAV file holds 8 or 16 bits per sample here";
    return false;
  }
  if (format.channels < 1 || format.channels > 2 || format.rate <= 0) {
    error = "a WAV file here holds one or two channels at a positive rate";
    return false;
  }
  auto file = std::make_unique<WavTarget>();
  if (!file->Open(path, error)) return false;
  file_ = std::move(file);
  format_ = format;
  written_ = 0;
  const double every = std::max(1.0, std::floor(tuning_.headerEverySeconds * format.rate));
  headerStep_ = static_cast<std::uint64_t>(every) * static_cast<std::uint64_t>(format.channels * format.bits / 8);
  nextHeader_ = headerStep_;
  unsigned char h[kHeaderBytes];
  Header(h, format_, 0, tuning_.largestRiff);
  std::size_t done = 0;
  std::string reason;
  if (!file_->Append(reinterpret_cast<const char*>(h), sizeof h, done, reason)) {
    error = "cannot write '" + path + "': " + reason;
    Abandon();
    return false;
  }
  return true;
}

bool WavWriter::WriteHeader(std::string& reason) {
  unsigned char h[kHeaderBytes];
  Header(h, format_, written_, tuning_.largestRiff);
  return file_->WriteAt(0, h, sizeof h, reason);
}

// After a failed write: what reached the file ends with whole frames, and
// the header says so.
bool WavWriter::KeepWholeFrames(std::string& reason) {
  written_ -= written_ % static_cast<std::uint64_t>(format_.channels * format_.bits / 8);
  return file_->Truncate(kHeaderBytes + written_, reason) && WriteHeader(reason);
}

bool WavWriter::Write(const char* data, std::size_t size, std::string& error) {
  if (!file_) {
    error = "no file is open";
    return false;
  }
  std::size_t done = 0;
  std::string reason;
  const bool ok = file_->Append(data, size, done, reason);
  written_ += done;
  if (!ok) {
    std::string also;
    if (!KeepWholeFrames(also)) reason += "; then " + also;
    error = "cannot write '" + file_->path() + "': " + reason;
    return false;
  }
  if (written_ >= nextHeader_) {
    // The sound first, then the lengths that count it: whatever reached the
    // disk's header describes sound that is there.
    if (!file_->Sync(reason) || !WriteHeader(reason)) {
      error = "cannot write '" + file_->path() + "': " + reason;
      return false;
    }
    while (nextHeader_ <= written_) nextHeader_ += headerStep_;
  }
  return true;
}

bool WavWriter::Commit(std::string& error) {
  if (!file_) {
    error = "no file is open";
    return false;
  }
  std::string reason;
  if (written_ & 1) {
    // The pad byte after an odd length; where it cannot be added (the file
    // size limit), the last one-byte frame goes instead.
    std::size_t done = 0;
    std::string ignored;
    if (!file_->Append("", 1, done, ignored)) {
      --written_;
      if (!file_->Truncate(kHeaderBytes + written_, reason)) {
        error = "cannot write '" + file_->path() + "': " + reason;
        Abandon();
        return false;
      }
    }
  }
  if (!WriteHeader(reason)) {
    error = "cannot write '" + file_->path() + "': " + reason;
    Abandon();
    return false;
  }
  const bool placed = file_->Place(error);
  file_.reset();
  return placed;
}

void WavWriter::Abandon() {
  if (file_) file_->Abandon();
  file_.reset();
}

}  // namespace cli
