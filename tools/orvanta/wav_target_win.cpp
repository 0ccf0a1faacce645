// The WAV writer's file on Windows: a temporary file beside the target,
// which Place moves over it, replacing an older file. Names are UTF-8, as the
// wide entry point gives them, and reach the system as they are.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "platform/utf8_win.h"
#include "wav_target.h"

// After ours: <windows.h> turns many names into macros.
#include <windows.h>

namespace cli {
namespace {

std::string SystemError(DWORD code) {
  wchar_t text[256] = L"";
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                   static_cast<DWORD>(std::size(text)), nullptr);
  text[n < std::size(text) ? n : std::size(text) - 1] = L'\0';
  std::string s = platform::Utf8FromWide(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s.empty() ? "error " + std::to_string(code) : s;
}

bool MoveTo(HANDLE h, std::uint64_t offset) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

struct WavTarget::File {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::uint64_t end = 0;  // where the next append goes
};

WavTarget::WavTarget() = default;
WavTarget::~WavTarget() { Abandon(); }

bool WavTarget::Open(const std::string& path, std::string& error) {
  Abandon();
  if (path.empty()) {
    error = "the file name is empty";
    return false;
  }
  // What can be known before recording: the target, if there, is a file we
  // may replace.
  const DWORD attributes = ::GetFileAttributesW(platform::WideFromUtf8(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = "cannot write '" + path + "': it is a directory; record writes regular files only";
    return false;
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    error = "cannot write '" + path + "': it is read-only";
    return false;
  }
  // A new file of our own beside the target (never one that was there), so
  // that the final move stays on its disk. It gets the folder's usual rights.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = path + ".part-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(::GetTickCount64() + static_cast<ULONGLONG>(attempt));
    HANDLE h = ::CreateFileW(platform::WideFromUtf8(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      error = "cannot write '" + path + "': " + SystemError(::GetLastError());
      return false;
    }
    file_ = std::make_unique<File>();
    file_->handle = h;
    path_ = target_ = path;
    tempPath_ = name;
    return true;
  }
  error = "cannot write '" + path + "': no free temporary name beside it";
  return false;
}

bool WavTarget::Append(const char* data, std::size_t size, std::size_t& done, std::string& reason) {
  done = 0;
  if (!MoveTo(file_->handle, file_->end)) {
    reason = SystemError(::GetLastError());
    return false;
  }
  while (done < size) {
    const DWORD step = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    DWORD wrote = 0;
    const BOOL ok = ::WriteFile(file_->handle, data + done, step, &wrote, nullptr);
    done += wrote;
    file_->end += wrote;
    if (!ok || wrote == 0) {
      reason = ok ? SystemError(ERROR_DISK_FULL) : SystemError(::GetLastError());
      return false;
    }
  }
  return true;
}

bool WavTarget::WriteAt(std::uint64_t offset, const unsigned char* data, std::size_t size, std::string& reason) {
  DWORD wrote = 0;
  if (MoveTo(file_->handle, offset) &&
      ::WriteFile(file_->handle, data, static_cast<DWORD>(size), &wrote, nullptr) && wrote == size)
    return true;
  reason = SystemError(::GetLastError());
  return false;
}

bool WavTarget::Truncate(std::uint64_t size, std::string& reason) {
  if (MoveTo(file_->handle, size) && ::SetEndOfFile(file_->handle)) {
    file_->end = size;
    return true;
  }
  reason = SystemError(::GetLastError());
  return false;
}

bool WavTarget::Sync(std::string& reason) {
  if (::FlushFileBuffers(file_->handle)) return true;
  reason = SystemError(::GetLastError());
  return false;
}

bool WavTarget::Place(std::string& error) {
  const bool flushed = ::FlushFileBuffers(file_->handle) != 0;
  const DWORD flushError = ::GetLastError();
  ::CloseHandle(file_->handle);
  file_.reset();
  // Replaces a file that is there: the recording is complete by now.
  if (!flushed || !::MoveFileExW(platform::WideFromUtf8(tempPath_).c_str(), platform::WideFromUtf8(path_).c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = "cannot put the recording in place as '" + path_ + "': " +
            SystemError(flushed ? ::GetLastError() : flushError) + "; it is kept in '" + tempPath_ + "'";
    tempPath_.clear();
    return false;
  }
  tempPath_.clear();
  return true;
}

void WavTarget::Abandon() {
  if (file_) ::CloseHandle(file_->handle);
  file_.reset();
  if (!tempPath_.empty()) ::DeleteFileW(platform::WideFromUtf8(tempPath_).c_str());
  tempPath_.clear();
}

}  // namespace cli
