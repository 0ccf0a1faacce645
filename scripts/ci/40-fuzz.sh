#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, into build-fuzz/, and runs each for a bounded
# time from the seed corpus in fuzz/corpus/. A crash, a leak or a broken
# invariant fails the stage and leaves the input that did it in build-fuzz/.
#   FUZZ_SECONDS=N   seconds per target (default 75)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-fuzz"
seconds=${FUZZ_SECONDS:-75}

"$root/scripts/install-deps.sh" base fuzz
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -fsanitize=fuzzer-no-link" \
  -DORVANTA_SANITIZE=ON -DORVANTA_FUZZ=ON -DORVANTA_WERROR=ON -DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target component_fuzzer wav_reader_fuzzer playback_model_fuzzer

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ORVANTA_AUDIO=virtual
status=0
for target in component_fuzzer wav_reader_fuzzer playback_model_fuzzer; do
  corpus="$build/corpus-$target"  # the seeds plus what this run learns; the repository's seeds stay as they are
  mkdir -p "$corpus"
  echo "== $target, ${seconds} s"
  if ! (cd "$build" && "./fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
          "$corpus" "$root/fuzz/corpus/${target%_fuzzer}" 2>"$build/$target.log"); then
    tail -n 60 "$build/$target.log"
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/$target.log" || true
done
exit $status
