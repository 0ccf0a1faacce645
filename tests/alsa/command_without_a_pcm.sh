#!/usr/bin/env bash
# The command with the alsa backend asked for and an ALSA configuration in
# which no PCM opens: each command that needs a device says why in one line
# and ends with status 1, and record writes no file.
#   command_without_a_pcm.sh ORVANTA
set -uo pipefail
tool=$1
work=$(mktemp -d /tmp/orvanta-no-pcm.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
: >"$work/empty.conf"                                # no PCM at all
echo 'pcm.!default { type hw card 97 }' >"$work/no-card.conf"  # one that names no card
printf 'RIFF\x2c\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x11\x2b\0\0\x11\x2b\0\0\x01\0\x08\0data\x08\0\0\0\x80\x80\x80\x80\x80\x80\x80\x80' >"$work/in.wav"
for conf in empty no-card; do
  for cmd in "record --seconds 1 $work/out.wav" "play $work/in.wav" "echo --seconds 1"; do
    ORVANTA_AUDIO=alsa ALSA_CONFIG_PATH="$work/$conf.conf" "$tool" $cmd >"$work/stdout" 2>"$work/stderr"
    status=$?
    lines=$(wc -l <"$work/stderr")
    if [[ $status != 1 || $lines != 1 || -e $work/out.wav ]]; then
      echo "FAILED: $conf: orvanta ${cmd%% *}: status $status, $lines lines:"
      cat "$work/stderr"
      failures=$((failures + 1))
    else
      echo "ok: $conf: orvanta ${cmd%% *}: $(cat "$work/stderr")"
    fi
  done
done
[[ $failures == 0 ]]
