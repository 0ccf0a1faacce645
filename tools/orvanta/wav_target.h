// Where the WAV writer's bytes go: a temporary file of our own beside the
// target, put in place at the end. One implementation per platform; the
// WAV layout above it is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace cli {

class WavTarget {
 public:
  WavTarget();
  WavTarget(const WavTarget&) = delete;
  WavTarget& operator=(const WavTarget&) = delete;
  ~WavTarget();  // abandons a file not put in place

  // Checks what can be known before recording (a regular file we may
  // replace, or a new name in a folder we may write) and makes the
  // temporary file. Errors name `path`.
  bool Open(const std::string& path, std::string& error);
  // Appends; `done` is what reached the file, also when the rest did not.
  bool Append(const char* data, std::size_t size, std::size_t& done, std::string& reason);
  bool WriteAt(std::uint64_t offset, const unsigned char* data, std::size_t size, std::string& reason);
  bool Truncate(std::uint64_t size, std::string& reason);
  // What was written so far is on the disk.
  bool Sync(std::string& reason);
  // Syncs and closes the file and renames it over the target. When that
  // fails, the file stays where it is and the error names it.
  bool Place(std::string& error);
  void Abandon();

  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }
  const std::string& tempPath() const { return tempPath_; }

 private:
  struct File;
  std::unique_ptr<File> file_;
  std::string path_, target_, tempPath_;
};

}  // namespace cli
