#!/usr/bin/env bash
# CI: Orvanta as a user gets it.
# 1. A Release build with default options (static libraries) installed into
#    a temporary prefix; examples/record-raw built against it twice, with
#    find_package(Orvanta) and with pkg-config, and run on the virtual device
#    with a known input: what it wrote must be the start of that input.
# 2. The Debian package of a shared build: installed with apt, `orvanta
#    devices` run from it on a private sound server, the example built
#    against it, then removed, leaving none of its files behind.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/install-deps.sh" base package

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
werror=(-DORVANTA_WERROR="${ORVANTA_WERROR:-ON}")
work=$(mktemp -d /tmp/orvanta-install.XXXXXX)
deb_installed=0
cleanup() {
  if [[ $deb_installed == 1 ]]; then apt-get remove -y -qq orvanta >/dev/null 2>&1 || true; fi
  if [[ -n "${ORVANTA_PULSE_DIR:-}" ]]; then "$root/scripts/pulse-server.sh" stop >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "20-install: $*" >&2; exit 1; }

# The example records one second (8000 bytes at its format) from a known
# input twice as long; it must write whole buffers that match the input.
check_recording() {
  local program=$1 out="$work/recorded-$2.raw"
  ORVANTA_AUDIO=virtual ORVANTA_VIRTUAL_INPUT="$work/input.raw" "$program" 1 "$out"
  local n
  n=$(stat -c %s "$out")
  (( n >= 4096 && n % 2048 == 0 )) || fail "$2: recorded $n bytes, expected whole buffers of about one second"
  cmp -s -n "$n" "$work/input.raw" "$out" || fail "$2: the recording is not the start of the input"
  echo "record-raw ($2): $n bytes, as played in"
}
head -c 16000 /dev/urandom >"$work/input.raw"

# --- 1. Install into a prefix, build the example both ways -----------------
build="$root/build-install"
prefix="$work/prefix"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF \
  "${werror[@]}" "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/orvanta/orvanta.h include/orvanta/platform/messages.h include/orvanta/toolkit/forms.h \
         lib/liborvanta.a lib/liborvanta_toolkit.a lib/cmake/Orvanta/OrvantaConfig.cmake \
         lib/pkgconfig/orvanta.pc bin/orvanta bin/orvanta-demo; do
  [[ -e "$prefix/$f" ]] || fail "not installed: $f"
done

example="$root/examples/record-raw"
cmake -S "$example" -B "$work/example-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example-cmake" >/dev/null
check_recording "$work/example-cmake/record-raw" find_package

# shellcheck disable=SC2046  # pkg-config's words are meant to split
c++ -O2 -o "$work/record-raw-pc" "$example/record_raw.cpp" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs orvanta)
check_recording "$work/record-raw-pc" pkg-config

# --- 2. The Debian package ---------------------------------------------------
build="$root/build-deb"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX=/usr \
  -DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF "${werror[@]}" "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/orvanta_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/orvanta_*.deb)
echo "package: $(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends)"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libpulse0' <<<"$depends" || fail "the package does not depend on libpulse0"
grep -q 'libasound2' <<<"$depends" || fail "the package does not depend on libasound2"

if grep -q 'ok installed' <<<"$(dpkg-query -W -f='${Status}' orvanta 2>/dev/null)"; then
  fail "a package named orvanta is installed already; not touching it"
fi
deb_installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
dpkg -L orvanta | sort >"$work/files"
[[ "$(command -v orvanta)" == /usr/bin/orvanta ]] || fail "orvanta is not on the PATH from the package"
# grep -q ends a pipe early, and under pipefail the writer's SIGPIPE would
# fail the check: every such check reads captured output instead.
library=$(grep -m1 '/liborvanta\.so\.[0-9]*$' "$work/files" || true)
[[ -n $library ]] || fail "the package holds no liborvanta.so.N"
grep -q 'SONAME *liborvanta\.so\.0' <<<"$(objdump -p "$library")" \
  || fail "liborvanta has no SONAME liborvanta.so.0"

ORVANTA_PULSE_DIR=$(mktemp -d "$work/pulse.XXXXXX")
export ORVANTA_PULSE_DIR
eval "$("$root/scripts/pulse-server.sh" start)"
orvanta devices | tee "$work/devices.txt"
grep -q orvanta_in "$work/devices.txt" || fail "orvanta devices did not list the private server's sinks"

cmake -S "$example" -B "$work/example-deb" >/dev/null
cmake --build "$work/example-deb" >/dev/null
check_recording "$work/example-deb/record-raw" debian-package

DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq orvanta >/dev/null
deb_installed=0
! grep -q 'ok installed' <<<"$(dpkg-query -W -f='${Status}' orvanta 2>/dev/null)" || fail "still installed after removal"
while read -r f; do
  [[ -d "$f" || ! -e "$f" ]] || fail "left behind after removal: $f"
done <"$work/files"
echo "20-install: installed, used and removed cleanly"
