#!/bin/sh
# A private PipeWire server (with its PulseAudio side, pipewire-pulse) and the
# same null sinks as scripts/pulse-server.sh, for the tests and benchmarks
# that must also pass where a desktop runs PipeWire. Works as root, headless,
# without systemd or D-Bus.
#
#   eval "$(scripts/pipewire-server.sh start)"   # starts it, prints the exports
#   scripts/pipewire-server.sh stop               # stops what it started
#   scripts/pipewire-server.sh status
#
# The server lives in ORVANTA_PIPEWIRE_DIR (default /tmp/orvanta-pipewire-$UID);
# give another directory to run a second, independent server. Sinks:
#   orvanta_in, orvanta_out  8-bit unsigned, 11025 Hz, mono
#   orvanta_default          16-bit, 44100 Hz, stereo; the default sink, and
#                            its monitor the default source
#   orvanta_48k              16-bit, 48000 Hz, stereo
# server.pid is pipewire-pulse, the process that clients talk to: killing it
# is what a client sees as the server dying.
set -u

dir=${ORVANTA_PIPEWIRE_DIR:-/tmp/orvanta-pipewire-$(id -u)}
sinks="orvanta_in orvanta_out orvanta_default orvanta_48k"
default_sink=${ORVANTA_DEFAULT_SINK:-orvanta_default}  # as in pulse-server.sh
default_source=${ORVANTA_DEFAULT_SOURCE:-$default_sink.monitor}

say() { echo "pipewire-server: $*" >&2; }


client_env() { env PULSE_SERVER="unix:$dir/run/pulse/native" "$@"; }

# A zombie counts as gone: where no init reaps orphans, a stopped daemon
# stays one.
pid_alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
  state=$(awk '/^State:/ { print $2 }' "/proc/$1/status" 2>/dev/null)
  [ "$state" != Z ]
}

# Stops one process by the id in a pid file, only if it is still one of
# ours: TERM, then KILL after 2 s.
stop_pidfile() {
  [ -f "$1" ] || return 0
  pid=$(cat "$1" 2>/dev/null)
  rm -f "$1"
  pid_alive "$pid" || return 0
  case $(cat "/proc/$pid/comm" 2>/dev/null) in
    pipewire|pipewire-pulse|wireplumber) ;;
    *) return 0 ;;
  esac
  kill -TERM "$pid" 2>/dev/null
  i=0
  while pid_alive "$pid" && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done
  pid_alive "$pid" && kill -KILL "$pid" 2>/dev/null
  return 0
}

do_stop() {
  stop_pidfile "$dir/server.pid"
  stop_pidfile "$dir/wireplumber.pid"
  stop_pidfile "$dir/pipewire.pid"
  rm -rf "$dir"
}

# Starts a daemon in the background and records its id. The subshell execs
# the daemon, so the id is the daemon's, and it keeps none of our output
# open (a caller reading our output would wait for the daemon's end).
# Every daemon keeps to the server's folder and sees no session bus or display.
spawn() {
  name=$1
  shift
  (
    exec >>"$dir/$name.log" 2>&1 </dev/null
    exec env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY -u PULSE_SERVER \
      HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" PIPEWIRE_RUNTIME_DIR="$dir/run" \
      XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" PIPEWIRE_DEBUG=1 "$@"
  ) &
  echo $! >"$dir/$name.pid"
}

# Waits (at most 5 s) until a socket exists.
wait_socket() {
  i=0
  while [ ! -S "$1" ]; do
    i=$((i + 1))
    [ $i -ge 100 ] && return 1
    sleep 0.05
  done
}

write_config() {
  mkdir -p "$dir/config/pipewire/pipewire.conf.d" "$dir/config/wireplumber/main.lua.d" \
    "$dir/config/wireplumber/bluetooth.lua.d"
  # The graph runs at the rate of the streams it carries, so that 8-bit
  # 11025 Hz data reaches the sinks unresampled, hence unchanged.
  cat >"$dir/config/pipewire/pipewire.conf.d/90-orvanta.conf" <<EOF
context.properties = {
    default.clock.allowed-rates = [ 11025 44100 48000 ]
}
EOF
  # No hardware, portal or Bluetooth: without them the session manager needs
  # no D-Bus. The drop-ins must sort before 90-enable-all.lua, which starts
  # what is enabled at that point.
  cat >"$dir/config/wireplumber/main.lua.d/60-orvanta.lua" <<EOF
default_access.properties["enable-flatpak-portal"] = false
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
EOF
  cat >"$dir/config/wireplumber/bluetooth.lua.d/60-orvanta.lua" <<EOF
bluez_monitor.enabled = false
EOF
}

sink_listed() {
  client_env pactl list short sinks 2>/dev/null | awk '{ print $2 }' | grep -qx "$1"
}

do_start() {
  for p in pipewire wireplumber pipewire-pulse pactl; do
    command -v $p >/dev/null || { say "$p is not installed (scripts/install-deps.sh pipewire)"; return 1; }
  done
  do_stop
  mkdir -p "$dir/home" "$dir/run" "$dir/config" "$dir/state" || return 1
  chmod 700 "$dir" "$dir/run"
  write_config
  spawn pipewire pipewire
  if ! wait_socket "$dir/run/pipewire-0"; then
    say "pipewire did not start; see $dir/pipewire.log"
    cat "$dir/pipewire.log" >&2
    do_stop
    return 1
  fi
  spawn wireplumber wireplumber
  spawn server pipewire-pulse
  if ! wait_socket "$dir/run/pulse/native"; then
    say "pipewire-pulse did not start; see $dir/server.log"
    cat "$dir/server.log" >&2
    do_stop
    return 1
  fi
  # The session manager must be up before the sinks come (it is the one that
  # links streams to them and keeps the default).
  i=0
  until client_env pactl info >/dev/null 2>&1 && pid_alive "$(cat "$dir/wireplumber.pid")"; do
    i=$((i + 1))
    if [ $i -ge 100 ]; then
      say "the server does not answer; see $dir/*.log"
      cat "$dir"/*.log >&2
      do_stop
      return 1
    fi
    sleep 0.05
  done
  client_env pactl load-module module-null-sink sink_name=orvanta_in format=u8 rate=11025 channels=1 \
    sink_properties=device.description=Orvanta-input-sink >/dev/null &&
  client_env pactl load-module module-null-sink sink_name=orvanta_out format=u8 rate=11025 channels=1 \
    sink_properties=device.description=Orvanta-output-sink >/dev/null &&
  client_env pactl load-module module-null-sink sink_name=orvanta_default format=s16le rate=44100 channels=2 \
    sink_properties=device.description=Orvanta-default-sink >/dev/null &&
  client_env pactl load-module module-null-sink sink_name=orvanta_48k format=s16le rate=48000 channels=2 \
    sink_properties=device.description=Orvanta-48k-sink >/dev/null || {
    say "could not make the null sinks"
    do_stop
    return 1
  }
  # The sinks appear (and can become the default) a moment after the load.
  i=0
  for s in $sinks; do
    until sink_listed "$s"; do
      i=$((i + 1))
      if [ $i -ge 100 ]; then say "sink $s did not appear"; do_stop; return 1; fi
      sleep 0.05
    done
  done
  i=0
  until client_env pactl set-default-sink "$default_sink" 2>/dev/null &&
      client_env pactl set-default-source "$default_source" 2>/dev/null &&
      [ "$(client_env pactl get-default-sink 2>/dev/null)" = "$default_sink" ] &&
      [ "$(client_env pactl get-default-source 2>/dev/null)" = "$default_source" ]; do
    i=$((i + 1))
    if [ $i -ge 100 ]; then say "could not make $default_sink the default"; do_stop; return 1; fi
    sleep 0.05
  done
  echo "export PULSE_SERVER=unix:$dir/run/pulse/native"
  echo "export ORVANTA_PIPEWIRE_DIR=$dir"
  echo "export ORVANTA_SOUND_SERVER=pipewire"
}

case ${1:-} in
  start) do_start ;;
  stop) do_stop ;;
  status)
    if pid_alive "$(cat "$dir/server.pid" 2>/dev/null)" && pid_alive "$(cat "$dir/pipewire.pid" 2>/dev/null)"; then
      echo "running: PULSE_SERVER=unix:$dir/run/pulse/native"
    else
      echo "not running"; exit 1
    fi ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
