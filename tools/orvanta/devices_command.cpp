#include <cstdio>

#include "commands.h"

namespace cli {

int RunDevices(const Args&) {
  std::fputs("orvanta: 'devices' is not available yet\n", stderr);
  return 2;
}

}  // namespace cli
