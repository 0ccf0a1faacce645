#!/usr/bin/env bash
# Installs the Debian packages that a part of the build needs. Each group is a
# list in scripts/deps/GROUP.txt (one or more names a line, # for comments);
# with no group, "base": what building and testing on Linux needs.
# Does nothing when every package is there; uses sudo when not root.
#   scripts/install-deps.sh [GROUP...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

groups=("$@")
[[ ${#groups[@]} -gt 0 ]] || groups=(base)

packages=()
for g in "${groups[@]}"; do
  list="$here/deps/$g.txt"
  [[ -f "$list" ]] || { echo "install-deps: no package group '$g' ($list)" >&2; exit 2; }
  while read -r line; do
    line=${line%%#*}
    for p in $line; do packages+=("$p"); done
  done <"$list"
done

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
