#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the five presets (native, native32, win64,
# win32, fuzz), runs the native unit tests as 64-bit and as 32-bit x86 programs (the latter under
# qemu-user), each fuzz target for a short bounded time, then the Windows tests under Wine on a
# virtual display (whose e2e_release builds the three ship presets win64-ship, win32-posix-ship
# and win64-posix-ship as well). Exits non-zero on any failure.
#
#   bash scripts/test.sh                  every test
#   bash scripts/test.sh -R DialAngle     the tests whose names match, in every run
#
# Options:
#   CTEST OPTIONS    go to every ctest run (-R REGEX, -E REGEX, -L LABEL, ...); an option
#                    ctest --help does not list is refused (ctest itself would ignore it)
#   --check          read the options, say nothing and end (the document test's check)
#   -h, --help       show this help and end
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

check=0
case "${1:-}" in
  -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
  --check) check=1; shift ;;
esac
# ctest runs on whatever it does not know, so a mistyped option would run every test.
known="$(ctest --help | grep -oE '(^|[ ,])--?[A-Za-z][-A-Za-z0-9_]*' | tr -d ' ,' | sort -u)"
for word in "$@"; do
  case "$word" in
    -*)
      name="${word%%=*}"
      # A short option may carry its value: -j2.
      if ! grep -qxF -- "$name" <<<"$known" && ! grep -qxF -- "${name:0:2}" <<<"$known"; then
        echo "test: unknown option $word (not one of ctest's; see --help)" >&2
        exit 2
      fi ;;
  esac
done
if [ "$check" = 1 ]; then exit 0; fi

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
