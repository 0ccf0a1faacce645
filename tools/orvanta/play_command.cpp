#include <cstdio>

#include "commands.h"

namespace cli {

int RunPlay(const Args&) {
  std::fputs("orvanta: 'play' is not available yet\n", stderr);
  return 2;
}

}  // namespace cli
