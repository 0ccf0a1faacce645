#!/usr/bin/env bash
# The command on a machine where no sound server answers where a client
# looks for one, but ALSA's default device is the pulse plugin pointed at the
# server under test: with nothing chosen, ALSA serves; a known u8 11025 Hz
# signal is recorded exactly, and playing the recording puts it out exactly.
#   command_without_server.sh ORVANTA   (PULSE_SERVER names the server; 77: skipped)
set -euo pipefail
tool=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
match=$root/tests/windows/pcm_match.py
[[ -n ${PULSE_SERVER:-} ]] || { echo "skipped: PULSE_SERVER is not set"; exit 77; }
server=$PULSE_SERVER

work=$(mktemp -d /tmp/orvanta-without-server.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # what, expected, got
  if [[ $2 == "$3" ]]; then echo "ok: $1: $3"; else echo "FAILED: $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}

cat >"$work/asound.conf" <<EOF
pcm.!default {
  type asym
  playback.pcm { type pulse server "$server" device "orvanta_out" }
  capture.pcm { type pulse server "$server" device "orvanta_in.monitor" }
}
EOF
# Nothing answers at the default address (an empty runtime folder, no X11
# display to name a server, no server started on demand).
mkdir "$work/runtime"
echo "autospawn = no" >"$work/client.conf"
alone=(env -u PULSE_SERVER -u ORVANTA_AUDIO -u DISPLAY XDG_RUNTIME_DIR="$work/runtime"
  PULSE_RUNTIME_PATH="$work/runtime" PULSE_CLIENTCONFIG="$work/client.conf" ALSA_CONFIG_PATH="$work/asound.conf")

"${alone[@]}" "$tool" devices >"$work/devices.txt" 2>&1 || true
check "the backend chosen" "sound backend: alsa" "$(head -1 "$work/devices.txt")"

u8=(--format=u8 --rate=11025 --channels=1 --raw)
python3 "$match" signal "$work/signal.raw" 20
pacat --playback --device=orvanta_in "${u8[@]}" "$work/signal.raw" &
pids+=($!)
sleep 1
"${alone[@]}" "$tool" record --rate 11025 --seconds 2 "$work/x.wav" 2>"$work/record.err" || true
# From 0.5 s on: a new stream on PipeWire starts with silence.
recorded=$(python3 "$match" exact "$work/signal.raw" "$work/x.wav" 5512 || true)
check "recorded" "ok" "${recorded%%:*}"
[[ $recorded == ok* ]] || echo "$recorded"
kill "${pids[@]}" 2>/dev/null || true
pids=()

parec --latency-msec=20 --device=orvanta_out.monitor "${u8[@]}" >"$work/played.raw" &
pids+=($!)
sleep 1
"${alone[@]}" "$tool" play "$work/x.wav" 2>"$work/play.err" || true
sleep 0.5
kill "${pids[@]}" 2>/dev/null || true
wait 2>/dev/null || true
pids=()
# From 0.2 s on: the monitor may miss a new stream's first milliseconds.
played=$(python3 "$match" contains "$work/x.wav" "$work/played.raw" 2205 || true)
check "played" "ok" "${played%%:*}"
[[ $played == ok* ]] || echo "$played"
[[ $failures == 0 ]] || { cat "$work/devices.txt" "$work"/*.err; exit 1; }
