#!/usr/bin/env bash
# Builds the release into dist/: vek.exe for 32-bit and 64-bit Windows (statically linked, with
# the version resource and the dial icon), the simulator stand-in, the mirror (the gauge on a
# second PC, with the web gauge), and the user guide. The gauge and the stand-in are built with
# the Win32 thread model of MinGW (presets win32 and win64-ship), which links no POSIX threads
# runtime, so they import nothing that Windows XP lacks. The mirror is built with the POSIX one
# (presets win32-posix-ship and win64-posix-ship): its web gauge's HTTP library needs std::thread,
# which MinGW's Win32 model lacks. The mirror needs Windows 7 or later anyway (its cryptography),
# and the POSIX threads runtime imports nothing newer than Vista.
#
# Options:
#   --check          read the options, say nothing and end (the document test's check)
#   -h, --help       show this help and end
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

check=0
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
    --check) check=1 ;;
    *) echo "release: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ "$check" = 1 ]; then exit 0; fi
bash scripts/setup.sh

dist="${VEK_DIST:-$root/dist}"
rm -rf "$dist"
for arch in win32 win64; do
  case "$arch" in
    win32) triple=i686-w64-mingw32 preset=win32 posix=win32-posix-ship ;;
    win64) triple=x86_64-w64-mingw32 preset=win64-ship posix=win64-posix-ship ;;
  esac
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target vek standin
  cmake --preset "$posix" >/dev/null
  cmake --build --preset "$posix" --target mirror
  mkdir -p "$dist/vek-$arch"
  "$triple-strip" -o "$dist/vek-$arch/vek.exe" "build/$preset/app/vek.exe"
  "$triple-strip" -o "$dist/vek-$arch/standin.exe" "build/$preset/tools/standin/standin.exe"
  "$triple-strip" -o "$dist/vek-$arch/mirror.exe" "build/$posix/mirror/mirror.exe"
done
cp docs/user-guide.md "$dist/USER-GUIDE.md"
echo "release: $dist"
find "$dist" -type f | sort
