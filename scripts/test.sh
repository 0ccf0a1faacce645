#!/usr/bin/env bash
# The test command: installs what is missing, builds, starts the private
# sound servers the tests need, runs every test, and stops the servers again.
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

# The tests that need a sound server run against two private ones with null
# sinks, each in a folder of its own (so that a run beside another never
# stops the other's server): PulseAudio with every other test, then
# PipeWire's PulseAudio side, which most desktops run today, with the server
# tests alone (ctest label "pulse", the demo's
# echo on a server included), and the same tests through the native
# pipewire backend (label "pipewire"; they skip themselves elsewhere).
#
# Only a test that real time decides (a sound server, a window, the command
# on the real clock: labels pulse, xvfb, realtime) is run once more when it
# fails: a machine busy with other work can make one of them miss. Its first
# failure stays in the log, printed in full, to be looked at; two failures in
# a row fail the run. Every other test runs on a manual clock and must pass
# the first time.
cd "$build"
realtime='pulse|pipewire|xvfb|realtime'
run_ctest() { ctest --output-on-failure --timeout 300 -j1 "$@"; }
run_all() {
  local status=0
  run_ctest -LE "$realtime" || status=1
  run_ctest -L "$realtime" --repeat until-pass:2 || status=1
  return $status
}
server_dirs=()
stop_servers() {
  for d in "${server_dirs[@]}"; do
    ORVANTA_PULSE_DIR=$d "$root/scripts/pulse-server.sh" stop >/dev/null 2>&1 || true
    ORVANTA_PIPEWIRE_DIR=$d "$root/scripts/pipewire-server.sh" stop >/dev/null 2>&1 || true
    rm -rf "$d"
  done
}
trap stop_servers EXIT

status=0
echo "== every test, the server tests on PulseAudio"
ORVANTA_PULSE_DIR=$(mktemp -d /tmp/orvanta-pulse-test.XXXXXX)
server_dirs+=("$ORVANTA_PULSE_DIR")
export ORVANTA_PULSE_DIR
unset ORVANTA_SOUND_SERVER
exports=$("$root/scripts/pulse-server.sh" start)  # a server that does not start ends the run
eval "$exports"
run_all || status=1
"$root/scripts/pulse-server.sh" stop >/dev/null 2>&1 || true
unset PULSE_SERVER ORVANTA_PULSE_DIR

# ORVANTA_TEST_PIPEWIRE=0 leaves the PipeWire pass out (a quick run by hand).
if [[ "${ORVANTA_TEST_PIPEWIRE:-1}" == 0 ]]; then
  exit $status
fi
echo "== the server tests on PipeWire"
"$root/scripts/install-deps.sh" pipewire
ORVANTA_PIPEWIRE_DIR=$(mktemp -d /tmp/orvanta-pipewire-test.XXXXXX)
server_dirs+=("$ORVANTA_PIPEWIRE_DIR")
export ORVANTA_PIPEWIRE_DIR
exports=$("$root/scripts/pipewire-server.sh" start)
eval "$exports"
# Asked for by name: on PipeWire the automatic choice is the native backend.
ORVANTA_AUDIO=pulse run_ctest -L pulse --repeat until-pass:2 || status=1
echo "== the server tests on PipeWire, through the native backend"
run_ctest -L pipewire --repeat until-pass:2 || status=1
"$root/scripts/pipewire-server.sh" stop >/dev/null 2>&1 || true
exit $status
