#!/bin/sh
# A private PulseAudio server with null sinks, for the tests and benchmarks
# that need real sound. Works as root and without a login session.
#
#   eval "$(scripts/pulse-server.sh start)"   # starts it, prints the exports
#   scripts/pulse-server.sh stop               # stops it, whatever happened
#   scripts/pulse-server.sh status
#
# The server lives in ORVANTA_PULSE_DIR (default /tmp/orvanta-pulse-$UID);
# give another directory to run a second, independent server. Sinks:
#   orvanta_in, orvanta_out  8-bit unsigned, 11025 Hz, mono (pass u8 data
#                            through unchanged)
#   orvanta_default          16-bit, 44100 Hz, stereo; the default sink, and
#                            its monitor the default source (another
#                            with ORVANTA_DEFAULT_SINK=orvanta_in, say, and
#                            ORVANTA_DEFAULT_SOURCE for another source)
#   orvanta_48k              16-bit, 48000 Hz, stereo (passes such data
#                            through unchanged)
# Each sink keeps a stream of silence attached: an idle null sink renders
# seconds ahead, which would stall the first real stream.
set -u

dir=${ORVANTA_PULSE_DIR:-/tmp/orvanta-pulse-$(id -u)}
# The keep-alive streams' latency sets how often the sinks render (about a
# quarter of it): 20 ms gives a 5 ms quantum; 80 ms one like a desktop's.
keepalive_msec=${ORVANTA_PULSE_KEEPALIVE_MSEC:-20}
sinks="orvanta_in orvanta_out orvanta_default orvanta_48k"
default_sink=${ORVANTA_DEFAULT_SINK:-orvanta_default}
default_source=${ORVANTA_DEFAULT_SOURCE:-$default_sink.monitor}

say() { echo "pulse-server: $*" >&2; }

server_env() {
  # Keep the daemon away from the caller's home and session.
  HOME=$dir/home XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/config \
    XDG_STATE_HOME=$dir/state PULSE_SERVER=unix:$dir/native "$@"
}

client_env() { PULSE_SERVER=unix:$dir/native "$@"; }

# A zombie counts as gone: where no init reaps orphans, a stopped daemon
# stays one.
pid_alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
  state=$(awk '/^State:/ { print $2 }' "/proc/$1/status" 2>/dev/null)
  [ "$state" != Z ]
}

# Stops one process by the id in a pid file (only if it is still one of
# ours: pulseaudio or pacat): TERM, then KILL after 2 s.
stop_pidfile() {
  [ -f "$1" ] || return 0
  pid=$(cat "$1" 2>/dev/null)
  rm -f "$1"
  pid_alive "$pid" || return 0
  case $(cat "/proc/$pid/comm" 2>/dev/null) in
    pulseaudio|pacat) ;;
    *) return 0 ;;
  esac
  kill -TERM "$pid" 2>/dev/null
  i=0
  while pid_alive "$pid" && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done
  pid_alive "$pid" && kill -KILL "$pid" 2>/dev/null
  return 0
}

do_stop() {
  for s in $sinks; do stop_pidfile "$dir/keepalive-$s.pid"; done
  stop_pidfile "$dir/server.pid"
  # The daemon's own pid file, in case ours was never written.
  stop_pidfile "$dir/run/pulse/pid"
  rm -rf "$dir"
}

sink_latency_usec() {
  client_env pactl list sinks 2>/dev/null | awk -v want="$1" '
    /^[ \t]*Name:/ { name = $2 }
    /^[ \t]*Latency:/ && name == want { print $2; exit }'
}

do_start() {
  command -v pulseaudio >/dev/null || { say "pulseaudio is not installed"; return 1; }
  do_stop
  mkdir -p "$dir/home" "$dir/run" "$dir/config" "$dir/state" || return 1
  chmod 700 "$dir" "$dir/run"
  cat >"$dir/server.pa" <<EOF
load-module module-null-sink sink_name=orvanta_in format=u8 rate=11025 channels=1 sink_properties=device.description=Orvanta-input-sink
load-module module-null-sink sink_name=orvanta_out format=u8 rate=11025 channels=1 sink_properties=device.description=Orvanta-output-sink
load-module module-null-sink sink_name=orvanta_default sink_properties=device.description=Orvanta-default-sink
load-module module-null-sink sink_name=orvanta_48k format=s16le rate=48000 channels=2 sink_properties=device.description=Orvanta-48k-sink
set-default-sink $default_sink
set-default-source $default_source
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
EOF
  if ! server_env pulseaudio --daemonize=yes --system=no -n -F "$dir/server.pa" \
      --exit-idle-time=-1 --disallow-exit=yes --disallow-module-loading=no \
      --realtime=no --high-priority=no --use-pid-file=yes \
      --log-target=file:"$dir/server.log" >/dev/null 2>&1; then
    say "the server did not start; see $dir/server.log"
    cat "$dir/server.log" >&2 2>/dev/null
    do_stop
    return 1
  fi
  cp "$dir/run/pulse/pid" "$dir/server.pid" 2>/dev/null
  for s in $sinks; do
    env PULSE_SERVER="unix:$dir/native" pacat --playback -d "$s" --format=s16le --rate=11025 --channels=1 \
      --latency-msec="$keepalive_msec" --client-name=orvanta-keepalive </dev/zero >/dev/null 2>&1 &
    echo $! >"$dir/keepalive-$s.pid"
  done
  # Wait until every sink runs at the keep-alive's pace (at most 10 s).
  short_usec=$((keepalive_msec * 500 > 50000 ? keepalive_msec * 500 : 50000))
  i=0
  for s in $sinks; do
    while :; do
      lat=$(sink_latency_usec "$s")
      [ -n "$lat" ] && [ "$lat" -lt "$short_usec" ] && break
      i=$((i + 1))
      if [ $i -ge 100 ]; then
        say "sink $s still has latency '${lat:-unknown}' usec; giving up"
        do_stop
        return 1
      fi
      sleep 0.1
    done
  done
  echo "export PULSE_SERVER=unix:$dir/native"
  echo "export ORVANTA_PULSE_DIR=$dir"
}

case ${1:-} in
  start) do_start ;;
  stop) do_stop ;;
  status)
    if pid_alive "$(cat "$dir/server.pid" 2>/dev/null)"; then
      echo "running: PULSE_SERVER=unix:$dir/native"
    else
      echo "not running"; exit 1
    fi ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
