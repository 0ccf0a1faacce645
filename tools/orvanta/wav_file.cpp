#include "wav_file.h"

#include <sndfile.h>
#include <unistd.h>

#include <cstdio>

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
  tempPath_ = path + ".part-" + std::to_string(getpid());
  file_ = sf_open(tempPath_.c_str(), SFM_WRITE, &info);
  if (!file_) {
    error = "cannot write '" + path + "': " + sf_strerror(nullptr);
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
  out.bytes.resize(static_cast<std::size_t>(info.frames * frameBytes));
  const sf_count_t got = sf_read_raw(f, out.bytes.data(), static_cast<sf_count_t>(out.bytes.size()));
  sf_close(f);
  if (got != static_cast<sf_count_t>(out.bytes.size())) {
    error = "'" + path + "' is truncated: " + std::to_string(got) + " of " + std::to_string(out.bytes.size()) +
            " bytes of sound could be read";
    return false;
  }
  return true;
}

}  // namespace cli
