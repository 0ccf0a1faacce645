#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Orvanta
# needs. Does nothing when they are all there; uses sudo when not root.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libfltk1.3-dev libx11-dev libpulse-dev libsndfile1-dev
  pulseaudio pulseaudio-utils
  xvfb xdotool x11-utils imagemagick fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
# With the recommended packages: Xvfb's core fonts and xauth come that way.
"${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
