#!/usr/bin/env bash
# CI: the unit tests built the ways users build them, with warnings as
# errors: GCC in Release (-O3) and Clang in Debug. scripts/test.sh already
# covers GCC RelWithDebInfo and GCC Debug with the sanitizers, and the tests
# that need a sound server or a display; this stage leaves those out (labels
# pulse and xvfb) and builds no benchmarks.
#   scripts/ci/10-matrix.sh [NAME...]   only the named builds (gcc-release, clang-debug)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/install-deps.sh" base clang

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

build_and_test() {
  local name=$1 compiler=$2 type=$3 start=$SECONDS
  local build="$root/build-matrix-$name"
  echo "--- $name: $compiler, $type"
  cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$type" \
    -DORVANTA_WERROR=ON -DORVANTA_TESTS=ON -DORVANTA_BENCH=OFF "${launcher[@]}" >/dev/null
  cmake --build "$build" -j"$(nproc)"
  (cd "$build" && ctest -LE 'pulse|xvfb' --output-on-failure --timeout 120 -j"$(nproc)")
  echo "--- $name took $((SECONDS - start)) s"
}

builds=("$@")
[[ ${#builds[@]} -gt 0 ]] || builds=(gcc-release clang-debug)
for b in "${builds[@]}"; do
  case $b in
    gcc-release) build_and_test gcc-release g++ Release ;;
    clang-debug) build_and_test clang-debug clang++ Debug ;;
    *) echo "10-matrix: unknown build '$b'" >&2; exit 2 ;;
  esac
done
