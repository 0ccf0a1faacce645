#!/usr/bin/env bash
# The examples (examples/qt, gtk, sdl, poll) built against the installed
# package, each run headless on the virtual device with a known input:
#   - 3 s through the toolkit's own loop: the file holds the input's first
#     bytes, in order;
#   - a toolkit timer closes and reopens the input every 300 ms: every
#     opening's bytes are the input's first bytes again (each open starts the
#     file anew), and nothing fires after the end;
#   - the loop quits with the input open: closing it afterwards fires nothing.
# Then each prints its benchmark figures (16-byte buffers), checked by no one.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-examples"
work=$(mktemp -d /tmp/orvanta-examples.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$root/scripts/install-deps.sh" base
# Without the recommended packages (a whole desktop otherwise).
missing=()
while read -r line; do
  line=${line%%#*}
  for p in $line; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) == "install ok installed" ]] || missing+=("$p")
  done
done <"$root/scripts/deps/examples.txt"
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The package, installed into a prefix of its own, as a user would.
prefix="$work/prefix"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_WERROR=ON \
  -DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
cmake --install "$build" --prefix "$prefix" >/dev/null

declare -A env_of=(
  [qt]="QT_QPA_PLATFORM=offscreen"
  [gtk]="GDK_BACKEND=x11"
  [sdl]="SDL_VIDEODRIVER=dummy"
  [poll]=""
)
for ex in poll sdl qt gtk; do
  rm -rf "${build:?}/$ex"  # it would remember an earlier run's prefix
  cmake -S "$root/examples/$ex" -B "$build/$ex" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
  cmake --build "$build/$ex" -j"$(nproc)" >/dev/null
done

# A known input that never repeats, so that a lost, doubled or reordered block shows.
head -c 200000 /dev/urandom >"$work/input.raw"
export ORVANTA_AUDIO=virtual ORVANTA_VIRTUAL_INPUT="$work/input.raw"
export XDG_RUNTIME_DIR="$work"  # Qt and GTK want one

run() {  # EXAMPLE ARGS...: runs it headless, its report in $work/report
  local ex=$1
  shift
  local cmd=(env ${env_of[$ex]} "$build/$ex/orvanta-$ex" "$@")
  [[ $ex == gtk ]] && cmd=(xvfb-run -a -s "-dpi 96" "${cmd[@]}")
  timeout 60 "${cmd[@]}" >"$work/report" 2>"$work/errors"
}

# Every segment the report lists must be the input's first bytes; in all
# at least MIN bytes; nothing after the loop ended.
check() {  # EXAMPLE WHAT MIN
  local ex=$1 what=$2 min=$3 offset=0 total=0
  local -a segments
  read -r -a segments < <(sed -n 's/^segments://p' "$work/report")
  for n in "${segments[@]}"; do
    if ! cmp -s <(tail -c +$((offset + 1)) "$work/out.raw" | head -c "$n") <(head -c "$n" "$work/input.raw"); then
      echo "FAIL $ex $what: the opening at byte $offset ($n bytes) is not the input's start" >&2
      return 1
    fi
    offset=$((offset + n))
  done
  total=$(stat -c %s "$work/out.raw")
  [[ $offset -eq $total ]] || { echo "FAIL $ex $what: $total bytes written, $offset reported" >&2; return 1; }
  [[ $total -ge $min ]] || { echo "FAIL $ex $what: only $total bytes, expected at least $min" >&2; return 1; }
  grep -qx "events after the loop ended: 0" "$work/report" ||
    { echo "FAIL $ex $what: events fired after the loop ended" >&2; return 1; }
  echo "ok   $ex $what: $total bytes in ${#segments[@]} opening(s)"
}

failed=0
for ex in poll sdl qt gtk; do
  for mode in "record" "reopen" "quit-open"; do
    case $mode in
      record) args=(--seconds 3) min=24000 ;;
      reopen) args=(--seconds 2 --reopen-every 300) min=16000 ;;
      quit-open) args=(--seconds 1 --quit-open) min=8000 ;;
    esac
    rm -f "$work/out.raw"
    status=0
    run "$ex" "${args[@]}" --out "$work/out.raw" || status=$?
    if [[ $status -ne 0 ]]; then
      echo "FAIL $ex $mode: exit status $status" >&2
      cat "$work/report" "$work/errors" >&2
      failed=1
      continue
    fi
    check "$ex" "$mode" "$min" || { cat "$work/report" "$work/errors" >&2; failed=1; }
  done
done

echo "--- figures at 16-byte buffers (own loop first) ---"
rm -f "$work/out.raw"
run poll --own-loop --seconds 2 --bench --out "$work/out.raw" && echo "own  $(grep '^bench' "$work/report")"
for ex in poll sdl qt gtk; do
  run "$ex" --seconds 2 --bench --out "$work/out.raw" && echo "$ex $(grep '^bench' "$work/report")"
done
exit $failed
