#!/usr/bin/env bash
# Installs what is missing, builds the demo and starts it:
#   scripts/demo-run.sh
# Without a display, run it on a virtual one:
#   xvfb-run -a -s '-dpi 96' scripts/demo-run.sh
# Sound goes through the sound server when one answers, else through the
# virtual device (see ORVANTA_AUDIO in the README).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ORVANTA_BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target orvanta-demo >/dev/null
# The program's own hint would name the program, which is not on the PATH:
# name the line that works from here instead.
if [[ -z "${DISPLAY:-}" ]]; then
  echo "demo-run.sh: the demo needs an X display, and DISPLAY is not set; on a machine without one," \
    "run it on a virtual display: xvfb-run -a -s '-dpi 96' bash scripts/demo-run.sh" >&2
  exit 1
fi
exec "$build/src/demo/orvanta-demo"
