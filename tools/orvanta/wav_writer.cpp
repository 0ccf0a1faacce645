// The WAV writer, the same on every platform: sound behind a header of 80
// bytes (104 with the extensible fmt chunk) whose JUNK chunk turns into ds64
// when the file outgrows what 32-bit lengths can say.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvanta/orvanta.h"
#include "wav_file.h"
#include "wav_target.h"

namespace cli {
namespace {

constexpr std::size_t kLongestHeader = 104;
constexpr std::size_t kDs64Bytes = 28;  // RIFF size, data size, sample count (64-bit each), table length
constexpr std::uint32_t kUnknown32 = 0xFFFFFFFFu;

void Put(unsigned char* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The record the components open the device with is the one the file keeps.
platform::WAVEFORMATEXTENSIBLE RecordOf(const PcmFormat& f) {
  return orvanta::BuildPcmFormat(f.channels, f.rate, f.bits, f.isFloat ? orvanta::sfFloat : orvanta::sfInteger,
                                 f.validBits);
}

std::size_t HeaderBytes(const PcmFormat& f) {
  return RecordOf(f).Format.wFormatTag == platform::WAVE_FORMAT_EXTENSIBLE ? kLongestHeader : 80;
}

void Header(unsigned char (&h)[kLongestHeader], const PcmFormat& f, std::uint64_t dataBytes,
            std::uint64_t largestRiff) {
  const platform::WAVEFORMATEXTENSIBLE x = RecordOf(f);
  const bool extensible = x.Format.wFormatTag == platform::WAVE_FORMAT_EXTENSIBLE;
  const std::size_t fmtBytes = extensible ? 40 : 16;
  const std::size_t headerBytes = HeaderBytes(f);
  const std::uint64_t align = x.Format.nBlockAlign;
  const std::uint64_t riff = headerBytes - 8 + dataBytes + (dataBytes & 1);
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
  unsigned char* fmt = h + 56;
  std::memcpy(h + 48, "fmt ", 4);
  Put(h + 52, fmtBytes, 4);
  Put(fmt, x.Format.wFormatTag, 2);
  Put(fmt + 2, x.Format.nChannels, 2);
  Put(fmt + 4, x.Format.nSamplesPerSec, 4);
  Put(fmt + 8, x.Format.nAvgBytesPerSec, 4);
  Put(fmt + 12, x.Format.nBlockAlign, 2);
  Put(fmt + 14, x.Format.wBitsPerSample, 2);
  if (extensible) {
    Put(fmt + 16, x.Format.cbSize, 2);
    Put(fmt + 18, x.Samples.wValidBitsPerSample, 2);
    Put(fmt + 20, x.dwChannelMask, 4);
    Put(fmt + 24, x.SubFormat.Data1, 4);
    Put(fmt + 28, x.SubFormat.Data2, 2);
    Put(fmt + 30, x.SubFormat.Data3, 2);
    std::memcpy(fmt + 32, x.SubFormat.Data4, 8);
  }
  std::memcpy(fmt + fmtBytes, "data", 4);
  Put(fmt + fmtBytes + 4, rf64 ? kUnknown32 : dataBytes, 4);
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
  const bool sizeOk = format.isFloat ? format.bits == 32 && format.validBits % 32 == 0
                                     : (format.bits == 8 || format.bits == 16 || format.bits == 24 ||
                                        format.bits == 32) && format.validBits >= 0 && format.validBits <= format.bits;
  if (!sizeOk) {
    error = "a WAV file holds 8, 16, 24 or 32-bit integers or 32-bit floats here";
    return false;
  }
  if (format.channels < 1 || format.channels > 8 || format.rate <= 0) {
    error = "a WAV file here holds 1 to 8 channels at a positive rate";
    return false;
  }
  auto file = std::make_unique<WavTarget>();
  if (!file->Open(path, error)) return false;
  file_ = std::move(file);
  format_ = format;
  written_ = 0;
  const double every = std::max(1.0, std::floor(tuning_.headerEverySeconds * format.rate));
  headerStep_ = static_cast<std::uint64_t>(every) * static_cast<std::uint64_t>(format.frameBytes());
  nextHeader_ = headerStep_;
  unsigned char h[kLongestHeader];
  Header(h, format_, 0, tuning_.largestRiff);
  std::size_t done = 0;
  std::string reason;
  if (!file_->Append(reinterpret_cast<const char*>(h), HeaderBytes(format_), done, reason)) {
    error = "cannot write '" + path + "': " + reason;
    Abandon();
    return false;
  }
  return true;
}

bool WavWriter::WriteHeader(std::string& reason) {
  unsigned char h[kLongestHeader];
  Header(h, format_, written_, tuning_.largestRiff);
  return file_->WriteAt(0, h, HeaderBytes(format_), reason);
}

// After a failed write: what reached the file ends with whole frames, and
// the header says so.
bool WavWriter::KeepWholeFrames(std::string& reason) {
  written_ -= written_ % static_cast<std::uint64_t>(format_.frameBytes());
  return file_->Truncate(HeaderBytes(format_) + written_, reason) && WriteHeader(reason);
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
    // size limit), the last frame goes instead (an odd length means frames
    // of an odd size, so the length left is even).
    std::size_t done = 0;
    std::string ignored;
    if (!file_->Append("", 1, done, ignored)) {
      written_ -= static_cast<std::uint64_t>(format_.frameBytes());
      if (!file_->Truncate(HeaderBytes(format_) + written_, reason)) {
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
