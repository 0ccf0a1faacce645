// The WAV writer on Windows, where there is no libsndfile: a RIFF writer of
// our own (PCM, 8-bit unsigned or 16-bit signed, one or two channels) into a
// temporary file beside the target, which Commit puts in place, replacing an
// older file. The system's RIFF calls (mmio) would add nothing here: the
// header is 44 bytes, and the checks are ours either way.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "wav_file.h"

// After ours: <windows.h> turns many names into macros.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// The writer's open file. wav_file.h names it by an opaque type; here it is
// a file of our own and the format its header needs.
struct sf_private_tag {
  std::FILE* file = nullptr;
  cli::PcmFormat format;
};

namespace cli {
namespace {

constexpr std::uint32_t kHeaderBytes = 44;
constexpr std::uint64_t kMaxData = 0xFFFFFFFFull - 36;  // what the RIFF size field can hold

// Paths arrive as the command line gives them: in the system's code page.
std::wstring Wide(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(std::max(n, 1)), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, w.data(), n);
  w.resize(static_cast<std::size_t>(std::max(n - 1, 0)));
  return w;
}

std::string SystemError(DWORD code) {
  char text[256] = "";
  const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                   sizeof text, nullptr);
  std::string s(text, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s.empty() ? "error " + std::to_string(code) : s;
}

void Put16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void Put32(unsigned char* p, std::uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}

void Header(unsigned char (&h)[kHeaderBytes], const PcmFormat& f, std::uint32_t dataBytes) {
  const std::uint32_t align = static_cast<std::uint32_t>(f.channels * f.bits / 8);
  std::memcpy(h, "RIFF", 4);
  Put32(h + 4, 36 + dataBytes + (dataBytes & 1));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, 1);  // PCM
  Put16(h + 22, static_cast<std::uint32_t>(f.channels));
  Put32(h + 24, static_cast<std::uint32_t>(f.rate));
  Put32(h + 28, static_cast<std::uint32_t>(f.rate) * align);
  Put16(h + 32, align);
  Put16(h + 34, static_cast<std::uint32_t>(f.bits));
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, dataBytes);
}

// A new file of our own beside the target (never one that was there), so
// that the final rename stays on its disk. It gets the folder's usual rights.
std::optional<std::string> CreateTemp(const std::string& path, std::FILE*& file, std::string& error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = path + ".part-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(::GetTickCount64() + static_cast<ULONGLONG>(attempt));
    HANDLE h = ::CreateFileW(Wide(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      error = "cannot write '" + path + "': " + SystemError(::GetLastError());
      return std::nullopt;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
    file = fd < 0 ? nullptr : ::_fdopen(fd, "wb");
    if (!file) {
      if (fd < 0) ::CloseHandle(h); else ::_close(fd);
      ::DeleteFileW(Wide(name).c_str());
      error = "cannot write '" + path + "'";
      return std::nullopt;
    }
    return name;
  }
  error = "cannot write '" + path + "': no free temporary name beside it";
  return std::nullopt;
}

}  // namespace

WavWriter::~WavWriter() { Abandon(); }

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
  if (path.empty()) {
    error = "the file name is empty";
    return false;
  }
  // What can be known before recording: the target, if there, is a file we
  // may replace.
  const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = "cannot write '" + path + "': it is a directory; record writes regular files only";
    return false;
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    error = "cannot write '" + path + "': it is read-only";
    return false;
  }
  target_ = path;
  std::FILE* f = nullptr;
  std::optional<std::string> temp = CreateTemp(path, f, error);
  if (!temp) return false;
  unsigned char h[kHeaderBytes];
  Header(h, format, 0);
  if (std::fwrite(h, 1, sizeof h, f) != sizeof h) {
    std::fclose(f);
    ::DeleteFileW(Wide(*temp).c_str());
    error = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  file_ = new sf_private_tag{f, format};
  path_ = path;
  tempPath_ = *temp;
  written_ = 0;
  return true;
}

bool WavWriter::Write(const char* data, std::size_t size, std::string& error) {
  if (!file_) {
    error = "no file is open";
    return false;
  }
  if (written_ + size > kMaxData) {
    error = "cannot write '" + path_ + "': a WAV file holds at most 4 GB of sound";
    return false;
  }
  if (std::fwrite(data, 1, size, file_->file) != size) {
    error = "cannot write '" + path_ + "': " + std::strerror(errno);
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
  unsigned char h[kHeaderBytes];
  Header(h, file_->format, static_cast<std::uint32_t>(written_));
  const char pad = 0;
  bool ok = (written_ % 2 == 0 || std::fwrite(&pad, 1, 1, file_->file) == 1) &&
            std::fseek(file_->file, 0, SEEK_SET) == 0 && std::fwrite(h, 1, sizeof h, file_->file) == sizeof h;
  ok = std::fclose(file_->file) == 0 && ok;
  delete file_;
  file_ = nullptr;
  // Replaces a file that is there: the recording is complete by now.
  if (!ok || !::MoveFileExW(Wide(tempPath_).c_str(), Wide(path_).c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = "cannot write '" + path_ + "'" + (ok ? ": " + SystemError(::GetLastError()) : std::string());
    ::DeleteFileW(Wide(tempPath_).c_str());
    tempPath_.clear();
    return false;
  }
  tempPath_.clear();
  return true;
}

void WavWriter::Abandon() {
  if (file_) {
    std::fclose(file_->file);
    delete file_;
  }
  file_ = nullptr;
  if (!tempPath_.empty()) ::DeleteFileW(Wide(tempPath_).c_str());
  tempPath_.clear();
}

}  // namespace cli
