// The descriptor calls that the WAV reader makes, on Windows: its C library
// opens files in text mode (which would turn the sound's CR LF bytes into
// LF) unless asked for binary, takes narrow names in the code page only, and
// has no fcntl; close-on-exec means nothing where no program is exec'd.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "platform/utf8_win.h"

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_BINARY  // every open that asks for close-on-exec gets binary mode instead
#endif
#ifndef F_DUPFD_CLOEXEC
#define F_DUPFD_CLOEXEC 0
#endif

// fcntl(fd, F_DUPFD_CLOEXEC, 0) only: a binary-mode copy of the descriptor.
inline int fcntl(int fd, int, int) {
  const int copy = _dup(fd);
  if (copy >= 0) _setmode(copy, _O_BINARY);
  return copy;
}

// pread as POSIX has it: reads at `at` and leaves the descriptor's position.
inline int pread(int fd, void* out, unsigned n, long long at) {
  const long long here = _lseeki64(fd, 0, SEEK_CUR);
  if (here < 0 || _lseeki64(fd, at, SEEK_SET) < 0) return -1;
  const int got = _read(fd, out, n);
  _lseeki64(fd, here, SEEK_SET);
  return got;
}

namespace cli {

// Names are UTF-8 (the wide entry point makes them so): the wide open takes
// any name. Found before the C library's narrow one from inside cli.
inline int open(const char* path, int flags) { return _wopen(platform::WideFromUtf8(path).c_str(), flags); }

}  // namespace cli
