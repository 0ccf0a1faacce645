#!/usr/bin/env bash
# Prints the environment for running the Windows build under Wine:
#   eval "$(scripts/wine-env.sh)"
# ORVANTA_WINE64 runs 64-bit programs: Wine's 64-bit loader itself, as the
# plain `wine` starts the 32-bit loader first when wine32 is installed, which
# fails where the kernel runs no 32-bit programs. ORVANTA_WINE32 runs 32-bit
# programs, and is empty where they cannot run.
set -euo pipefail
prefix=${WINEPREFIX:-$HOME/.wine-orvanta}
echo "export WINEPREFIX='$prefix' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='"
wine64=/usr/lib/wine/wine64
[[ -x $wine64 ]] || wine64=$(command -v wine64 || command -v wine || true)
echo "export ORVANTA_WINE64='$wine64' WINELOADER='$wine64'"
wine32=""
if [[ -x /usr/lib/wine/wine ]] && /usr/lib/wine/wine --version >/dev/null 2>&1; then wine32=/usr/lib/wine/wine; fi
echo "export ORVANTA_WINE32='$wine32'"
