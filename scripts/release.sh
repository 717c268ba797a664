#!/usr/bin/env bash
# Builds the release into dist/ (or $VEK_DIST): vek-VERSION-win32.zip and vek-VERSION-win64.zip,
# each holding the gauge (vek.exe, statically linked, with the version resource and the dial
# icon), the simulator stand-in, the mirror (the gauge on a second PC, with the web gauge), the
# user guide with its pictures and the licences; and SHA256SUMS over both. The zips are packed by
# scripts/pack_release.py, the same bytes from the same sources.
#
# The gauge and the stand-in are built with the Win32 thread model of MinGW (presets win32 and
# win64-ship), which links no POSIX threads runtime, so they import nothing that Windows XP
# lacks. The mirror is built with the POSIX one (presets win32-posix-ship and win64-posix-ship):
# its web gauge's HTTP library needs std::thread, which MinGW's Win32 model lacks. The mirror
# needs Windows 7 or later anyway (its cryptography), and the POSIX threads runtime imports
# nothing newer than Vista.
#
#   scripts/release.sh               set up, build and pack
#   scripts/release.sh --pack-only   pack again what those presets built last, without building
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

pack_only=0
case "${1:-}" in
  "") ;;
  --pack-only) pack_only=1 ;;
  *) echo "usage: scripts/release.sh [--pack-only]" >&2; exit 2 ;;
esac
if [ "$pack_only" = 0 ]; then bash scripts/setup.sh; fi

version=""
programs=()
for arch in win32 win64; do
  case "$arch" in
    win32) triple=i686-w64-mingw32 preset=win32 posix=win32-posix-ship ;;
    win64) triple=x86_64-w64-mingw32 preset=win64-ship posix=win64-posix-ship ;;
  esac
  if [ "$pack_only" = 0 ]; then
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target vek standin
    cmake --preset "$posix" >/dev/null
    cmake --build --preset "$posix" --target mirror
  fi
  # The version the programs were built with (common/version.h.in), the same in every preset.
  for built in "$preset" "$posix"; do
    header="build/$built/generated/common/version.h"
    if [ ! -f "$header" ]; then echo "release: no $header: build first" >&2; exit 1; fi
    found="$(sed -n 's/^#define VEK_VERSION_TEXT "\(.*\)"$/\1/p' "$header")"
    if [ -z "$version" ]; then version="$found"; fi
    if [ -z "$found" ] || [ "$found" != "$version" ]; then
      echo "release: build/$built is of version '$found', not '$version': build again" >&2
      exit 1
    fi
  done
  programs+=(--arch "$arch" "$triple" "build/$preset/app/vek.exe" "build/$preset/tools/standin/standin.exe"
             "build/$posix/mirror/mirror.exe")
done

dist="${VEK_DIST:-$root/dist}"
python3 scripts/pack_release.py --out "$dist" --version "$version" "${programs[@]}"
echo "release: $dist"
(cd "$dist" && ls -l "vek-$version-win32.zip" "vek-$version-win64.zip" SHA256SUMS)
