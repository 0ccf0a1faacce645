#!/usr/bin/env bash
# Records the playback sessions that tests/platform/playback_trace_replay_test.cpp
# replays without a server, on a private server of each kind:
#   pulseaudio-echo-2048   the demo's echo (3 x 2048 bytes, 8-bit 11025 Hz mono), 4 s
#   pulseaudio-echo-64     the same with 3 x 64-byte buffers, 2 s
#   pulseaudio-moved-and-stalled   an echo on the default sink, which
#                          changes (the stream moves), then whose process
#                          stops for 0.6 s; then a play of a short file (a
#                          run, a drain and a reset)
# and the same three for pipewire. Run on a quiet machine:
#   scripts/record-playback-traces.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tool=$root/${1:-build}/tools/orvanta/orvanta
out=$root/tests/platform/fixtures
[[ -x $tool ]] || { echo "no $tool: build first" >&2; exit 1; }
work=$(mktemp -d /tmp/orvanta-traces.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The device number the command gives a name, in its list's section.
device() {  # section (input|output) name
  "$tool" devices | awk -v section="$1 devices:" -v name="$2" '
    /^[a-z]+ devices:$/ { in_section = ($0 == section) }
    in_section && ($2 == name || $3 == name) { print $1; exit }'
}

record_all() {  # server
  local server=$1 in out_dev
  in=$(device input orvanta_in.monitor)
  out_dev=$(device output orvanta_out)
  [[ -n $in && -n $out_dev ]] || { echo "$server: no orvanta sinks among devices 0..9" >&2; return 1; }
  local u8=(--rate 11025 --channels 1 --bits 8)
  trace() { rm -f "$out/$server-$1.trace"; echo "$out/$server-$1.trace"; }

  ORVANTA_PLAYBACK_TRACE=$(trace echo-2048) "$tool" echo --in "$in" --out "$out_dev" "${u8[@]}" \
    --buffers 3 --buffer-size 2048 --seconds 4 --allow-loss 2>/dev/null || true
  ORVANTA_PLAYBACK_TRACE=$(trace echo-64) "$tool" echo --in "$in" --out "$out_dev" "${u8[@]}" \
    --buffers 3 --buffer-size 64 --seconds 2 --allow-loss 2>/dev/null || true

  local moved
  moved=$(trace moved-and-stalled)
  ORVANTA_PLAYBACK_TRACE=$moved "$tool" echo --in "$in" "${u8[@]}" \
    --buffers 3 --buffer-size 2048 --seconds 4 --allow-loss 2>/dev/null &
  local echo_pid=$!
  sleep 1.5
  pactl set-default-sink orvanta_out  # the echo's output follows the default
  sleep 1
  kill -STOP "$echo_pid"
  sleep 0.6
  kill -CONT "$echo_pid"
  wait "$echo_pid" || true
  "$tool" record --device "$in" --rate 11025 --seconds 1 "$work/short.wav" >/dev/null 2>&1 || true
  ORVANTA_PLAYBACK_TRACE=$moved "$tool" play --device "$out_dev" "$work/short.wav" 2>/dev/null || true
}

for server in pulseaudio pipewire; do
  if [[ $server == pulseaudio ]]; then
    script=scripts/pulse-server.sh
    export ORVANTA_PULSE_DIR=$work/pulse
  else
    script=scripts/pipewire-server.sh
    export ORVANTA_PIPEWIRE_DIR=$work/pipewire
  fi
  eval "$($script start)"
  record_all "$server" || status=1
  $script stop
  unset PULSE_SERVER ORVANTA_SOUND_SERVER
done
wc -l "$out"/*.trace
exit ${status:-0}
