#include <cstdio>

#include "commands.h"

namespace cli {

int RunEcho(const Args&) {
  std::fputs("orvanta: 'echo' is not available yet\n", stderr);
  return 2;
}

}  // namespace cli
