#!/usr/bin/env bash
# Installs what building and testing the Windows form needs: the MinGW-w64
# cross compilers (posix threads, so <thread> and <mutex> work) and Wine for
# both widths (32-bit programs need the i386 architecture), then makes the
# Wine prefix. The prefix is made only after every Wine package is in place:
# one made before wine32 cannot run 32-bit programs.
#   scripts/windows-deps.sh     installs, then prepares $WINEPREFIX (default
#                               ~/.wine-orvanta; see scripts/wine-env.sh)
# Uses sudo when not root; does nothing that is already done.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive

grep -qx i386 <<<"$(dpkg --print-foreign-architectures)" ||
  "${sudo[@]}" dpkg --add-architecture i386
"$here/install-deps.sh" windows

# The prefix, made by the 64-bit loader (see wine-env.sh).
eval "$("$here/wine-env.sh")"
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "making the Wine prefix $WINEPREFIX" >&2
  "$ORVANTA_WINE64" wineboot -i >/dev/null 2>&1 || true
  wineserver -w
  [[ -f "$WINEPREFIX/system.reg" ]] || { echo "windows-deps: Wine made no prefix in $WINEPREFIX" >&2; exit 1; }
fi
