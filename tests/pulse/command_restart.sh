#!/usr/bin/env bash
# The command rides through a sound server that is killed and started again.
# On a private server of the kind under test (ORVANTA_SOUND_SERVER), whose
# default source is the monitor of the 8-bit 11025 Hz sink: `orvanta play`
# plays a known signal into that sink (chosen by name), `orvanta record`
# records the default device for 10 s, and the server is killed (SIGKILL) at
# 3 s and started again at 4 s. Expected: status 3, one line that tells the
# gap, its place and its cause, a WAV that soxi reads, and on each side of
# the gap an unbroken piece of the signal. Then `orvanta echo` through the
# same, and a device chosen by name that goes away for good: status 1 after
# the wait, the file kept.
#   command_restart.sh ORVANTA PULSE_SCRIPT PIPEWIRE_SCRIPT   (77: skipped)
set -euo pipefail
tool=$1
if [[ ${ORVANTA_SOUND_SERVER:-} == pipewire ]]; then
  script=$3 dirvar=ORVANTA_PIPEWIRE_DIR
else
  script=$2 dirvar=ORVANTA_PULSE_DIR
fi
[[ -n ${PULSE_SERVER:-} ]] || { echo "skipped: no sound server under test (PULSE_SERVER)"; exit 77; }
command -v soxi >/dev/null || { echo "skipped: soxi is not installed"; exit 77; }

work=$(mktemp -d /tmp/orvanta-command-restart.XXXXXX)
pids=()
server() { env "$dirvar=$work/server" ORVANTA_DEFAULT_SINK=orvanta_in sh "$script" "$@"; }
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  server stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
eval "$(server start)"

# 20 s of bytes that never repeat in any 8 in a row, and never 0x80 (silence).
python3 - "$work/signal.wav" <<'PY'
import random, struct, sys
random.seed(7)
data = bytes(random.choice([b for b in range(256) if b != 0x80]) for _ in range(11025 * 20))
with open(sys.argv[1], "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, 11025, 11025, 1, 8) + b"data" + struct.pack("<I", len(data)) + data)
PY

"$tool" play --device orvanta_in "$work/signal.wav" 2>"$work/play.err" &
pids+=($!)
sleep 0.5
status=0
"$tool" record --rate 11025 --seconds 10 --buffers 4 --buffer-size 1024 "$work/rec.wav" 2>"$work/record.err" &
recorder=$!
sleep 3
kill -KILL "$(cat "$work/server/server.pid")"
sleep 1
server start >/dev/null
wait "$recorder" || status=$?

failures=0
check() {  # what, expected, got
  if [[ $2 == "$3" ]]; then echo "ok: $1: $3"; else echo "FAILED: $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
check "exit status" 3 "$status"
check "lines on standard error" 1 "$(grep -c '' "$work/record.err")"
line=$(cat "$work/record.err")
echo "told: $line"
[[ $line =~ lost\ ([0-9.]+)\ s\ in\ 1\ place\ at\ ([0-9.]+)\ s:\ the\ sound\ server\ went\ away\ and\ came\ back ]] ||
  { echo "FAILED: the line does not tell one gap with its place and cause"; failures=$((failures + 1)); }
gap=${BASH_REMATCH[1]:-0} at=${BASH_REMATCH[2]:-0}
check "soxi" "1 channel(s), 11025 Hz, 8 bit(s)" \
  "$(soxi -c "$work/rec.wav") channel(s), $(soxi -r "$work/rec.wav") Hz, $(soxi -b "$work/rec.wav") bit(s)"
# Each side of the gap, past the silence before the player's sound (and
# 0.3 s more, where a new stream may start unevenly), is one piece of the
# signal.
result=$(python3 - "$work/signal.wav" "$work/rec.wav" "$at" "$gap" <<'PY'
import sys, wave
signal = wave.open(sys.argv[1]).readframes(10**9)
rec = wave.open(sys.argv[2]).readframes(10**9)
at = round(float(sys.argv[3]) * 11025)
gap = float(sys.argv[4])
if not 0.8 <= gap <= 4:
    print(f"gap of {gap} s: expected about 1 s and more"); sys.exit()
def piece(part, name):
    start = next((i for i, b in enumerate(part) if b != 0x80), len(part)) + 3300
    body = part[start:]
    if len(body) < 5000:
        return f"{name}: only {len(body)} bytes of sound"
    where = signal.find(body[:16])
    if where < 0 or signal[where:where + len(body)] != body:
        return f"{name}: not one unbroken piece of the signal"
    return ""
problems = [p for p in (piece(rec[:at - 1000], "before"), piece(rec[at:], "after")) if p]
print("; ".join(problems) or "ok")
PY
)
check "the sound on each side of the gap" "ok" "$result"

# `orvanta echo` on the default input rides through the same: one line at
# the end tells the input's gap with its cause, and no stall or failure.
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
pids=()
status=0
"$tool" echo --out orvanta_out --seconds 8 2>"$work/echo.err" &
echoer=$!
sleep 3
kill -KILL "$(cat "$work/server/server.pid")"
sleep 1
server start >/dev/null
wait "$echoer" || status=$?
check "echo: exit status" 3 "$status"
check "echo: lines on standard error" 1 "$(grep -c '' "$work/echo.err")"
echo "told: $(cat "$work/echo.err")"
grep -q "^orvanta: echoed .*input lost .* in 1 place at .*: the sound server went away and came back" "$work/echo.err" ||
  { echo "FAILED: the line does not tell the input's gap and its cause"; failures=$((failures + 1)); }

# A device chosen by name that goes away and does not come back: after the
# wait (10 s), one line and status 1; what was recorded is kept.
module=$(pactl load-module module-null-sink sink_name=orvanta_pinned format=u8 rate=11025 channels=1)
status=0
"$tool" record --device orvanta_pinned.monitor --rate 11025 --seconds 30 --buffers 4 --buffer-size 1024 \
  "$work/pinned.wav" 2>"$work/pinned.err" &
recorder=$!
sleep 2
pactl unload-module "$module"
wait "$recorder" || status=$?
check "pinned: exit status" 1 "$status"
check "pinned: lines on standard error" 1 "$(grep -c '' "$work/pinned.err")"
echo "told: $(cat "$work/pinned.err")"
grep -q "did not come back within 10.0 s; the .* recorded are in" "$work/pinned.err" ||
  { echo "FAILED: the line does not tell the wait and the file"; failures=$((failures + 1)); }
check "pinned: soxi" "11025" "$(soxi -r "$work/pinned.wav" 2>/dev/null)"
[[ $failures == 0 ]] || { cat "$work"/*.err; exit 1; }
