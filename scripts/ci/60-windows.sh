#!/usr/bin/env bash
# CI: the Windows form. Installs MinGW-w64 and Wine, builds 64-bit and 32-bit
# (build-win64/, build-win32/), runs the unit tests under Wine on each width
# that this machine can run, then the tests on the real waveform service
# through a private PulseAudio server (scripts/windows-real-tests.sh), on
# the same widths. A kernel that runs no 32-bit programs gets the 32-bit tree
# built and a line that says its tests did not run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
bash scripts/windows-deps.sh
eval "$(scripts/wine-env.sh)"
export CCACHE_BASEDIR="$root"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# One Wine server for the whole run: each program then starts in well under
# a second instead of three.
wineserver -k 2>/dev/null || true
wineserver -p
# The first program of a new Wine server starts Wine's own services, which
# inherit its output: started under ctest, they would hold ctest's pipe open
# and every test program would seem to hang at its exit.
"$ORVANTA_WINE64" cmd /c exit >/dev/null 2>&1 </dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT

status=0
real_builds=(build-win64)
for width in 64 32; do
  arch=$([[ $width == 64 ]] && echo x86_64 || echo i686)
  build="build-win$width"
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-$arch.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVANTA_WERROR="${ORVANTA_WERROR:-ON}" "${launcher[@]}" >/dev/null
  if [[ $width == 32 && -z "$ORVANTA_WINE32" ]]; then
    # Built all the same (the layouts are checked at compile time); the tests
    # need a kernel that runs 32-bit programs, which this one does not.
    cmake --build "$build" -j2
    echo "windows: 32-bit tests NOT RUN: this kernel runs no 32-bit programs (Wine's 32-bit loader fails)"
    continue
  fi
  cmake --build "$build" -j2
  # A Wine program now and then fails to start at all (no output, in a few
  # hundredths of a second); such a test gets one more run.
  # A width that fails still lets the other run: every failure is seen at once.
  (cd "$build" && ctest --output-on-failure --timeout 120 -j2 --repeat until-pass:2) || status=1
  if [[ $width == 32 ]]; then real_builds+=("$build"); fi
done

# Record, play, echo and the demo window on the system's waveform service,
# on each width that ran its tests above.
bash scripts/windows-real-tests.sh "${real_builds[@]}" || status=1
exit $status
