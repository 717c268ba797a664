#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the five presets (native, native32, win64,
# win32, fuzz), runs the native unit tests as 64-bit and as 32-bit x86 programs (the latter under
# qemu-user), each fuzz target for a short bounded time, then the Windows tests under Wine on a
# virtual display.
# Exits non-zero on any failure. Extra arguments go to every ctest run (e.g. -R Settings).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

for preset in native native32 win64 win32 fuzz; do
  echo "== build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

status=0
echo "== native tests"
ctest --preset native "$@" || status=1

echo "== native tests, 32-bit x86 under qemu-user"
ctest --preset native32 "$@" || status=1

echo "== fuzz targets"
ctest --preset fuzz "$@" || status=1

echo "== Windows tests under Wine"
# shellcheck source=wine-env.sh
. scripts/wine-env.sh
trap vek_wine_stop EXIT
vek_wine_start "$root/build/win64"
echo "   (WINEPREFIX=$WINEPREFIX DISPLAY=$DISPLAY)"
# Every Windows test runs once: a failure fails the run.
ctest --preset win64 "$@" || status=1

exit "$status"
