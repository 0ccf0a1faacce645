#!/usr/bin/env bash
# The command in the wider formats on the server under test: a known signal
# played (by pacat) into a null sink of the format is recorded by
# `orvanta record` into a WAV that soxi describes rightly and whose samples
# are the signal's; `orvanta play` of that WAV puts every sample out again
# (the sink's monitor, recorded by the command, holds it unbroken).
#   command_formats.sh ORVANTA   (PULSE_SERVER names the server; 77: skipped)
set -euo pipefail
tool=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
match=$root/tests/windows/pcm_match.py
[[ -n ${PULSE_SERVER:-} ]] || { echo "skipped: PULSE_SERVER is not set"; exit 77; }
if [[ ${ORVANTA_AUDIO:-} == pipewire && ${ORVANTA_SOUND_SERVER:-} != pipewire ]]; then
  echo "skipped: the native pass is for PipeWire"
  exit 77
fi
command -v soxi >/dev/null || { echo "skipped: soxi is not installed"; exit 77; }

work=$(mktemp -d /tmp/orvanta-command-formats.XXXXXX)
pids=()
modules=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for m in "${modules[@]}"; do pactl unload-module "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
}
failures=0
device_number() {  # input|output, name: its number in the command's list
  "$tool" devices | awk -v part="$1 devices:" -v name="$2" '
    $0 == part { on = 1; next } /devices:$/ { on = 0 } on && ($2 == name || $3 == name) { print $1; exit }'
}
check() {  # what, expected, got
  if [[ $2 == "$3" ]]; then echo "ok: $1: $3"; else echo "FAILED: $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}

# PipeWire's graph runs at 48 kHz and resamples a 96 kHz stream (the
# components' test compares that case by correlation): float goes through
# it at 48 kHz here.
float_rate=96000
grep -q "on PipeWire" <<<"$(pactl info)" && float_rate=48000
# name, pacat format, rate, channels, channel map, the command's options, soxi's bits and encoding
cases=(
  "s24-5.1|s24le|48000|6|front-left,front-right,front-center,lfe,rear-left,rear-right|--bits 24|24|Signed Integer PCM"
  "float-$float_rate|float32le|$float_rate|2|front-left,front-right|--float|32|Floating Point PCM"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name fmt rate channels map options bits encoding <<<"$c"
  sink=orvanta_cmd_$$
  modules+=("$(pactl load-module module-null-sink sink_name=$sink format=$fmt rate=$rate channels=$channels \
    channel_map=$map)")
  in=$(device_number input "$sink.monitor")
  out=$(device_number output "$sink")
  pa=(--format=$fmt --rate=$rate --channels=$channels --channel-map=$map --raw)
  sample=3
  [[ $fmt == float32le ]] && sample=4
  frame=$((sample * channels))
  python3 "$match" samples "$work/signal.raw" $((rate * channels * 20)) "$fmt"

  # Recorded: what went into the sink, one unbroken piece of it.
  pacat --playback --device=$sink "${pa[@]}" "$work/signal.raw" &
  pids+=($!)
  sleep 1
  # shellcheck disable=SC2086
  "$tool" record --device "$in" --rate "$rate" --channels "$channels" $options --seconds 3 --buffers 4 \
    --buffer-size $((rate / 10 * frame)) "$work/$name.wav" 2>"$work/record.err" || true
  stop_all
  check "$name: soxi channels" "$channels" "$(soxi -c "$work/$name.wav" 2>/dev/null)"
  check "$name: soxi rate" "$rate" "$(soxi -r "$work/$name.wav" 2>/dev/null)"
  check "$name: soxi bits" "$bits" "$(soxi -b "$work/$name.wav" 2>/dev/null)"
  check "$name: soxi encoding" "$encoding" "$(soxi -e "$work/$name.wav" 2>/dev/null)"
  # From 0.5 s on: as a new stream starts, PipeWire leads it with silence
  # and may skip a period of what the feeder plays meanwhile.
  samples=$(python3 "$match" exact "$work/signal.raw" "$work/$name.wav" $((rate / 2 * frame)) || true)
  check "$name: samples" "ok" "${samples%%:*}"
  [[ $samples == ok* ]] || echo "$samples"

  # Played: every sample of the file comes out of the sink, unbroken, as
  # the command's own recorder (just shown exact) hears it on the monitor.
  # shellcheck disable=SC2086
  "$tool" record --device "$in" --rate "$rate" --channels "$channels" $options --seconds 5 --buffers 4 \
    --buffer-size $((rate / 10 * frame)) "$work/played.wav" 2>"$work/monitor.err" &
  pids+=($!)
  sleep 1
  "$tool" play --device "$out" "$work/$name.wav" 2>"$work/play.err" || true
  wait "${pids[-1]}" || true
  pids=()
  # From 0.2 s on: PulseAudio rewinds the sink for a new stream, and the
  # monitor may miss its first milliseconds.
  played=$(python3 "$match" contains "$work/$name.wav" "$work/played.wav" $((rate / 5 * frame)) || true)
  check "$name: played" "ok" "${played%%:*}"
  [[ $played == ok* ]] || echo "$played"
  pactl unload-module "${modules[-1]}"
  unset 'modules[-1]'
done
[[ $failures == 0 ]] || { cat "$work"/*.err; exit 1; }
