#!/usr/bin/env bash
# The Windows command on the real waveform service: Wine's winmm records and
# plays through a private PulseAudio server whose null sinks pass u8 11025 Hz
# mono through unchanged. Routing: PULSE_SOURCE / PULSE_SINK pick what the
# system's default devices (WAVE_MAPPER) are.
#   scripts/windows-real-tests.sh [BUILD_DIR...]   (default: build-win64)
# Each check prints one line; exits non-zero when any fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
builds=("$@")
[[ ${#builds[@]} -gt 0 ]] || builds=(build-win64)
eval "$(scripts/wine-env.sh)"
match=tests/windows/pcm_match.py

work=$(mktemp -d /tmp/orvanta-winreal.XXXXXX)
# A server of its own, in the folder given (one run beside another) or in its work folder.
export ORVANTA_PULSE_DIR=${ORVANTA_PULSE_DIR:-$work/pulse}
pids=()
keepalives=()
cleanup() {
  for p in "${pids[@]}" "${keepalives[@]}"; do kill "$p" 2>/dev/null || true; done
  scripts/pulse-server.sh stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
eval "$(scripts/pulse-server.sh start)"

u8=(--format=u8 --rate=11025 --channels=1 --raw)
python3 $match signal "$work/signal.raw" 40
# 20 s of stereo at 48 kHz in each wider format, and a null sink of it.
# Each keeps a stream of silence attached, as the server script's own sinks
# do: an idle null sink renders seconds ahead, and the first stream into it
# then loses its start on the monitor and breaks soon after.
for fmt in s24le float32le; do
  python3 $match samples "$work/$fmt.raw" 1920000 $fmt
  grep -q "orvanta_$fmt" <<<"$(pactl list short sinks)" ||
    pactl load-module module-null-sink sink_name=orvanta_$fmt format=$fmt rate=48000 channels=2 >/dev/null
  pacat --playback -d orvanta_$fmt --format=s16le --rate=11025 --channels=1 --latency-msec=20 \
    --client-name=orvanta-keepalive </dev/zero >/dev/null 2>&1 &
  keepalives+=($!)
done
sleep 3  # until the sinks run at the keep-alive's pace
failures=0
# A check passes when one of three attempts does: under a heavily loaded
# machine, Wine's audio threads can miss their turn and drop or repeat a
# period; every attempt's outcome is printed.
attempts=3
run_check() {  # name, setup function, then the command that checks
  local name=$1 setup=$2
  shift 2
  for ((i = 1; i <= attempts; i++)); do
    # A program that crashes in the setup (Wine itself now and then does, at
    # a stream's end) fails this attempt only: the check then says what came.
    "$setup" || echo "windows-real: $name (attempt $i of $attempts): its setup failed with status $?"
    if out=$("$@"); then
      echo "windows-real: $name: $out"
      return 0
    fi
    echo "windows-real: $name (attempt $i of $attempts): $out"
  done
  failures=$((failures + 1))
}
# Plays the signal into the input sink from now on (40 s: more than any check needs).
feed_input() {
  pacat --playback --device=orvanta_in "${u8[@]}" "$work/signal.raw" &
  pids+=($!)
  sleep 0.5
}
record_output() {  # file
  pacat --record --device=orvanta_out.monitor "${u8[@]}" "$1" &
  pids+=($!)
  sleep 0.5
}
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
}

for build in "${builds[@]}"; do
  exe=$build/tools/orvanta/orvanta.exe
  run=("$ORVANTA_WINE64")
  [[ $build == *32* ]] && run=("$ORVANTA_WINE32")
  tag=$(basename "$build")

  # Capture: every recorded byte, in one piece, as it went into the sink.
  capture() {
    feed_input
    PULSE_SOURCE=orvanta_in.monitor "${run[@]}" "$exe" record --rate 11025 --seconds 2 "$work/x.wav"
    stop_all
  }
  run_check "$tag record" capture python3 $match exact "$work/signal.raw" "$work/x.wav"

  # Playback: the recording comes out of the output sink in order. Not byte
  # for byte: Wine's audio client loses a few milliseconds when a stream
  # starts, and a few dozen bytes more when its thread misses a turn on a
  # busy machine (our own Linux backend passes the exact check); 99 % of the
  # bytes must come, in order.
  playback() {
    record_output "$work/played.raw"
    PULSE_SINK=orvanta_out "${run[@]}" "$exe" play "$work/x.wav"
    sleep 0.5
    stop_all
  }
  run_check "$tag play" playback python3 $match ordered "$work/x.wav" "$work/played.raw" 22300

  # Formats beyond 8 and 16 bits, through the system's service opened for
  # direct access: 24-bit and float stereo at 48 kHz, recorded from and
  # played into null sinks of the same format, which pass them through
  # unchanged. Recorded byte for byte; played in order, 99 % of it (as above).
  for wide in "s24le 6 --bits 24" "float32le 8 --float"; do
    read -r fmt frame options <<<"$wide"
    wide_capture() {
      pacat --playback --device=orvanta_$fmt --format=$fmt --rate=48000 --channels=2 --raw "$work/$fmt.raw" &
      pids+=($!)
      sleep 0.5
      # shellcheck disable=SC2086
      # 4 buffers of 0.1 s: the default 2 of 2048 bytes hold 14 ms of this
      # format, less than the 10 ms periods Wine's service hands over need.
      PULSE_SOURCE=orvanta_$fmt.monitor "${run[@]}" "$exe" record --rate 48000 --channels 2 $options --seconds 2 \
        --buffers 4 --buffer-size $((4800 * frame)) "$work/$fmt.wav" || true
      stop_all
    }
    run_check "$tag record $fmt stereo 48 kHz" wide_capture python3 $match exact "$work/$fmt.raw" "$work/$fmt.wav"
    wide_playback() {
      # The monitor recorded by the Linux build's own command (shown exact
      # on both servers by its tests), in buffers of 0.1 s; ended by SIGTERM,
      # which keeps what it recorded.
      # shellcheck disable=SC2086
      env ORVANTA_AUDIO=pulse "$root/build/tools/orvanta/orvanta" record --device orvanta_$fmt.monitor \
        --rate 48000 --channels 2 $options --seconds 60 --buffers 4 --buffer-size $((4800 * frame)) \
        "$work/$fmt-played.wav" 2>/dev/null &
      pids+=($!)
      sleep 1
      PULSE_SINK=orvanta_$fmt "${run[@]}" "$exe" play "$work/$fmt.wav"
      sleep 0.5
      stop_all
    }
    # 2 s: 576000 bytes of 24-bit, 768000 of float; 99 % of them.
    least=760000
    [[ $fmt == s24le ]] && least=570000
    run_check "$tag play $fmt stereo 48 kHz" wide_playback python3 $match ordered "$work/$fmt.wav" \
      "$work/$fmt-played.wav" "$least"
  done

  # Any file name: the same through a name outside every code page, the
  # arguments passed on in UTF-8 (LANG=C.UTF-8), as a user types them.
  named="$work/запись-é.wav"
  capture_named() {
    feed_input
    LANG=C.UTF-8 PULSE_SOURCE=orvanta_in.monitor "${run[@]}" "$exe" record --rate 11025 --seconds 3 "$named"
    stop_all
  }
  run_check "$tag record to $(basename "$named")" capture_named python3 $match exact "$work/signal.raw" "$named"
  playback_named() {
    record_output "$work/played-named.raw"
    LANG=C.UTF-8 PULSE_SINK=orvanta_out "${run[@]}" "$exe" play "$named"
    sleep 0.5
    stop_all
  }
  # 3 s in whole buffers of 2048 bytes: 34816 bytes, 99 % of them.
  run_check "$tag play $(basename "$named")" playback_named python3 $match ordered "$named" "$work/played-named.raw" 34400

  # Devices under their full names (the waveform service cuts them at 31
  # characters), in UTF-8 through a pipe.
  long_name=Orvanta-output-sink-whose-name-runs-past-31-characters-é
  if ! grep -q orvanta_long <<<"$(pactl list short sinks)"; then
    pactl load-module module-null-sink sink_name=orvanta_long format=u8 rate=11025 channels=1 \
      sink_properties=device.description=$long_name >/dev/null
  fi
  no_setup() { :; }
  run_check "$tag devices by full name" no_setup bash -c '
    out=$("${@:2}" devices 2>&1); grep -F -- "$1" <<<"$out" || { echo "no \"$1\" in: $out"; exit 1; }' \
    _ "$long_name" "${run[@]}" "$exe"

  # The whole process stopped (SIGSTOP) for 2.5 s mid-take: the system's
  # service drops what comes meanwhile and says nothing, so the loss comes
  # from the clock. The take is kept, and ends with status 3 and one line
  # that says what was lost.
  stopped_take() {
    rm -f "$work"/stopped.*
    feed_input
    local status=0 pid
    PULSE_SOURCE=orvanta_in.monitor "${run[@]}" "$exe" record --rate 11025 --seconds 6 "$work/stopped.wav" \
      2>"$work/stopped.err" &
    local take=$!
    # Stopped once a second is in the file being written (Wine may take
    # seconds to start the command).
    for ((k = 0; k < 150; k++)); do
      pid=$(pgrep -n -f "orvanta.exe record --rate 11025 --seconds 6 .*stopped.wav" || true)
      [[ -n $pid && $(cat "$work"/stopped.wav.part-* 2>/dev/null | wc -c) -gt 11100 ]] && break
      sleep 0.1
    done
    if [[ -n $pid ]]; then
      kill -STOP "$pid"
      sleep 2.5
      kill -CONT "$pid"
    fi
    wait "$take" || status=$?
    echo "$status" >"$work/stopped.status"
    stop_all
  }
  run_check "$tag record, stopped 2.5 s" stopped_take bash -c '
    status=$(cat "$1"); lines=$(wc -l <"$2")
    if [[ $status == 3 && $lines == 1 ]] && grep -q "lost" "$2"; then cat "$2"; else
      echo "status $status, $lines lines: $(cat "$2")"; exit 1; fi' _ "$work/stopped.status" "$work/stopped.err"

  # The service on the system's devices: its callback only posts, and a
  # device that refuses to let go never holds the caller's memory. With them,
  # on a virtual display, the dialog keys of a form's buttons.
  tests_exe=$build/tests/windows/windows_tests.exe
  # A fresh Wine server: one whose desktop was made without a display (by
  # the programs before, which ran without one) would keep these windows
  # from the virtual display's focus.
  service_tests() { wineserver -k 2>/dev/null || true; }
  run_check "$tag service on the system's devices, dialog keys" service_tests bash -c '
    out=$(PULSE_SOURCE=orvanta_in.monitor PULSE_SINK=orvanta_out xvfb-run -a -s "-dpi 96" \
      "$@" --gtest_filter="*SystemService*:*TabMovesTheFocus*" 2>&1)
    status=$?
    summary=$(grep -E "^\[  (PASSED|FAILED|SKIPPED) +\]" <<<"$out" | tr -s " \n" " ")
    echo "$summary"
    [[ $status == 0 ]] && ! grep -q "SKIPPED" <<<"$summary" || { grep -E "Failure|error|Expected|Which is|skipped" <<<"$out" | head -20; exit 1; }
  ' _ "${run[@]}" "$tests_exe"

  # Echo (the demo's path, components only): what goes in comes out, in
  # order, most of it (a buffer handed over late leaves a gap).
  echo_path() {
    record_output "$work/echoed.raw"
    feed_input
    PULSE_SOURCE=orvanta_in.monitor PULSE_SINK=orvanta_out "${run[@]}" "$exe" echo --seconds 3 --allow-loss
    sleep 0.5
    stop_all
  }
  run_check "$tag echo" echo_path python3 $match ordered "$work/signal.raw" "$work/echoed.raw" 22050

  # The demo window under Xvfb on the same server, driven by the Linux build's
  # test of the demo (Open, a trace of the signal, the echo in order, Close, a
  # close request ending it with status 0), running the Windows demo instead.
  # (Not its restart: the system's service there does not open a device again.)
  demo_test=build/tests/demo_pulse/demo_pulse_tests
  if [[ -x $demo_test ]]; then
    # A fresh Wine server too: the echo's programs before made a desktop
    # without a display, on which the demo's first window failed (error 1400).
    demo() { wineserver -k 2>/dev/null || true; }
    run_check "$tag demo window" demo env \
      ORVANTA_DEMO_COMMAND="env ORVANTA_AUDIO=winmm ${run[*]} $root/$build/src/demo/orvanta-demo.exe" \
      bash -c '"$0" --gtest_filter=DemoOnPulse.EchoesTheInputSinkToTheOutputSinkAndTracesIt > "$1" 2>&1 &&
        grep -h "^echo:" "$1" || { tail -30 "$1"; exit 1; }' "$demo_test" "$work/demo.log"
  else
    echo "windows-real: $tag demo window: NOT RUN: no $demo_test (scripts/test.sh builds it)"
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
