#!/usr/bin/env bash
# The test command: installs what is missing, builds, starts the private
# sound server the tests need, runs every test, and stops the server again.
#   scripts/test.sh              the normal build, in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan, in build-sanitize/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build="$root/build"
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ "${1:-}" == "--sanitize" ]]; then
  build="$root/build-sanitize"
  # Debug, so that the GUI-thread assertions are armed too.
  flags=(-DCMAKE_BUILD_TYPE=Debug -DORVANTA_SANITIZE=ON -DORVANTA_BENCH=OFF)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi

"$root/scripts/install-deps.sh"
# Warnings are errors for our own builds (users' builds default to OFF).
cmake -S "$root" -B "$build" "${flags[@]}" -DORVANTA_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

# A private PulseAudio server with null sinks, for the tests against real sound.
# Its own folder, so that a run beside another never stops the other's server.
if [[ -x "$root/scripts/pulse-server.sh" ]]; then
  ORVANTA_PULSE_DIR=$(mktemp -d /tmp/orvanta-pulse-test.XXXXXX)
  export ORVANTA_PULSE_DIR
  trap '"$root/scripts/pulse-server.sh" stop >/dev/null 2>&1 || true; rm -rf "$ORVANTA_PULSE_DIR"' EXIT
  eval "$("$root/scripts/pulse-server.sh" start)"
fi

cd "$build"
ctest --output-on-failure --timeout 300 -j1
