// The WAV writer's file on POSIX systems: a temporary file of our own beside
// the target, renamed over it at the end, after checks that keep `record` to
// regular files.
#include "wav_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace cli {
namespace {

std::string Folder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Follows symbolic links to the name they end at, which need not exist yet.
bool FollowLinks(const std::string& path, std::string& target, std::string& error) {
  target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = readlink(target.c_str(), link.data(), link.size());
    if (n < 0) {
      error = "cannot follow the link '" + target + "': " + std::strerror(errno);
      return false;
    }
    link.resize(static_cast<std::size_t>(n));
    target = link[0] == '/' ? link : Folder(target) + "/" + link;
  }
  error = "cannot follow the link '" + path + "': " + std::strerror(ELOOP);
  return false;
}

// What can be known before recording: the target is a regular file we may
// replace, or a new name in a folder we may write, short enough to exist.
bool CheckTarget(const std::string& path, const std::string& target, struct stat& old, bool& exists,
                 std::string& error) {
  const std::string culprit = "cannot write '" + path + "': ";
  if (path.empty()) {
    error = "the file name is empty";
    return false;
  }
  exists = stat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    error = culprit + (target == path ? "it is " : "it leads to '" + target + "', which is ") + KindOf(old.st_mode) +
            "; record writes regular files only";
    return false;
  }
  if (!exists && errno != ENOENT) {
    error = culprit + std::strerror(errno);
    return false;
  }
  if (target.back() == '/') {
    error = culprit + "the name ends in '/', which names a folder";
    return false;
  }
  if (exists && access(target.c_str(), W_OK) != 0) {
    error = culprit + std::strerror(errno);
    return false;
  }
  const std::string folder = Folder(target);
  struct stat dir;
  if (stat(folder.c_str(), &dir) != 0) {
    error = culprit + "the folder '" + folder + "': " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(dir.st_mode)) {
    error = culprit + "'" + folder + "' is not a folder";
    return false;
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    error = culprit + "cannot make files in the folder '" + folder + "': " + std::strerror(errno);
    return false;
  }
  const long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (BaseName(target).size() > static_cast<std::size_t>(longest > 0 ? longest : NAME_MAX)) {
    error = culprit + std::strerror(ENAMETOOLONG);
    return false;
  }
  return true;
}

}  // namespace

struct WavTarget::File {
  int fd = -1;
};

WavTarget::WavTarget() = default;
WavTarget::~WavTarget() { Abandon(); }

bool WavTarget::Open(const std::string& path, std::string& error) {
  Abandon();
  struct stat old {};
  bool exists = false;
  if (!FollowLinks(path, target_, error) || !CheckTarget(path, target_, old, exists, error)) return false;
  path_ = path;
  // A new file of our own beside the target (never one that someone put
  // there), so that the final rename stays on its disk. Its name is short
  // and fixed, so that it fits wherever the target's name fits.
  std::string temp = Folder(target_) + "/orvanta-XXXXXX.part";
  const int fd = mkstemps(temp.data(), 5);
  if (fd < 0) {
    error = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  tempPath_ = temp;
  file_ = std::make_unique<File>();
  file_->fd = fd;
  if (exists) {
    // The file keeps its permissions and, where we may, its owner.
    fchmod(fd, old.st_mode & 07777);
    if (old.st_uid != geteuid() || old.st_gid != getegid())
      if (fchown(fd, old.st_uid, old.st_gid) != 0) fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  } else {
    const mode_t mask = umask(0);  // mkstemp makes it private; a new file gets the usual rights
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  return true;
}

bool WavTarget::Append(const char* data, std::size_t size, std::size_t& done, std::string& reason) {
  done = 0;
  while (done < size) {
    const ssize_t n = write(file_->fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason = std::strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WavTarget::WriteAt(std::uint64_t offset, const unsigned char* data, std::size_t size, std::string& reason) {
  while (size > 0) {
    const ssize_t n = pwrite(file_->fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason = std::strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool WavTarget::Truncate(std::uint64_t size, std::string& reason) {
  if (ftruncate(file_->fd, static_cast<off_t>(size)) == 0 &&
      lseek(file_->fd, static_cast<off_t>(size), SEEK_SET) >= 0)
    return true;
  reason = std::strerror(errno);
  return false;
}

bool WavTarget::Sync(std::string& reason) {
  if (fdatasync(file_->fd) == 0) return true;
  reason = std::strerror(errno);
  return false;
}

bool WavTarget::Place(std::string& error) {
  // The sound must be on the disk before the rename replaces an older file
  // with it; when it may not be, the older file stays and so does ours.
  const bool synced = fsync(file_->fd) == 0;
  const int syncErrno = errno;
  const bool closed = close(file_->fd) == 0;
  const int closeErrno = errno;
  file_.reset();
  if (!synced || !closed) {
    error = "cannot write '" + path_ + "': " + std::strerror(synced ? closeErrno : syncErrno) +
            "; the recording is kept in '" + tempPath_ + "'";
    tempPath_.clear();
    return false;
  }
  // Someone may have put something else there meanwhile: the sound stays in
  // the temporary file rather than replace a device or a folder.
  struct stat now;
  const bool replaceable = lstat(target_.c_str(), &now) != 0 || S_ISREG(now.st_mode);
  if (!replaceable || std::rename(tempPath_.c_str(), target_.c_str()) != 0) {
    error = "cannot put the recording in place as '" + path_ + "': " +
            (replaceable ? std::strerror(errno) : std::string("it is now ") + KindOf(now.st_mode)) +
            "; it is kept in '" + tempPath_ + "'";
    tempPath_.clear();
    return false;
  }
  tempPath_.clear();
  return true;
}

void WavTarget::Abandon() {
  if (file_) close(file_->fd);
  file_.reset();
  if (!tempPath_.empty()) std::remove(tempPath_.c_str());
  tempPath_.clear();
}

}  // namespace cli
