#!/usr/bin/env bash
# CI: ThreadSanitizer. The unit tests and the tests on a private PulseAudio
# server, built with -fsanitize=thread into build-tsan/; any data race or
# lock-order inversion fails the test that meets it. The window tests are
# left out (they start the demo under Xvfb, and FLTK and Xlib are not
# instrumented). tsan.supp may name uninstrumented libraries only, never our
# own code.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/install-deps.sh" base

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
build="$root/build-tsan"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_SANITIZE_THREAD=ON \
  -DORVANTA_WERROR="${ORVANTA_WERROR:-ON}" -DORVANTA_TESTS=ON -DORVANTA_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 suppressions=$root/scripts/ci/tsan.supp"
# ThreadSanitizer needs its fixed memory layout; a kernel that randomises
# more address bits than it expects stops it at start-up ("unexpected memory
# mapping"). Without randomisation it always starts.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi

export ORVANTA_PULSE_DIR
ORVANTA_PULSE_DIR=$(mktemp -d /tmp/orvanta-tsan-pulse.XXXXXX)
trap '"$root/scripts/pulse-server.sh" stop >/dev/null 2>&1 || true; rm -rf "$ORVANTA_PULSE_DIR"' EXIT
eval "$("$root/scripts/pulse-server.sh" start)"

cd "$build"
status=0
# The tests that real time decides (a server, the command on the real clock)
# get a second run when they fail; a race report fails both runs alike.
"${norandom[@]}" ctest -LE 'pulse|xvfb|realtime' --output-on-failure --timeout 300 -j"$(nproc)" || status=1
"${norandom[@]}" ctest -L 'pulse|realtime' -LE xvfb --output-on-failure --timeout 300 -j1 \
  --repeat until-pass:2 || status=1
exit $status
