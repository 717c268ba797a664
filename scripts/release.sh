#!/usr/bin/env bash
# Builds the release into dist/: vek.exe for 32-bit and 64-bit Windows (statically linked, with
# the version resource and the dial icon), the simulator stand-in, the mirror (the gauge on a
# second PC), and the user guide. All are built with the Win32 thread model of MinGW (presets
# win32 and win64-ship), which links no POSIX threads runtime, so the gauge and the stand-in
# import nothing that Windows XP lacks (the mirror's cryptography needs Windows 7 or later).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

dist="${VEK_DIST:-$root/dist}"
rm -rf "$dist"
for arch in win32 win64; do
  case "$arch" in
    win32) triple=i686-w64-mingw32 preset=win32 ;;
    win64) triple=x86_64-w64-mingw32 preset=win64-ship ;;
  esac
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target vek standin mirror
  mkdir -p "$dist/vek-$arch"
  "$triple-strip" -o "$dist/vek-$arch/vek.exe" "build/$preset/app/vek.exe"
  "$triple-strip" -o "$dist/vek-$arch/standin.exe" "build/$preset/tools/standin/standin.exe"
  "$triple-strip" -o "$dist/vek-$arch/mirror.exe" "build/$preset/mirror/mirror.exe"
done
cp docs/user-guide.md "$dist/USER-GUIDE.md"
echo "release: $dist"
find "$dist" -type f | sort
