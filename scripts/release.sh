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
# Each preset is built under a lock of its own (build/.lock-PRESET): a release built while the
# test run builds the same preset waits for that build instead of building into its folder too.
#
#   bash scripts/release.sh               set up, build and pack
#
# Options:
#   --pack-only      pack again what those presets built last, without building
#   --build-only     build the programs, without packing (the test run builds them ahead)
#   --check          read the options, say nothing and end (the document test's check)
#   -h, --help       show this help and end
set -euo pipefail
# shellcheck source=options.sh
. "$(dirname "${BASH_SOURCE[0]}")/options.sh"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

check=0
pack=1
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) vek_script_help "${BASH_SOURCE[0]}"; exit 0 ;;
    --check) check=1 ;;
    --pack-only) build=0 ;;
    --build-only) pack=0 ;;
    *) echo "release: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ "$build" = 0 ] && [ "$pack" = 0 ]; then
  echo "release: --pack-only and --build-only leave nothing to do" >&2
  exit 2
fi
if [ "$check" = 1 ]; then exit 0; fi
# shellcheck source=build-env.sh
. scripts/build-env.sh
if [ "$build" = 1 ]; then vek_setup; fi

version=""
programs=()
for arch in win32 win64; do
  case "$arch" in
    win32) triple=i686-w64-mingw32 preset=win32 posix=win32-posix-ship ;;
    win64) triple=x86_64-w64-mingw32 preset=win64-ship posix=win64-posix-ship ;;
  esac
  if [ "$build" = 1 ]; then
    vek_build "$preset" vek standin
    vek_build "$posix" mirror
  fi
  if [ "$pack" = 0 ]; then continue; fi
  # The version the programs were built with (version/version.h.in), the same in every preset.
  for built in "$preset" "$posix"; do
    found="$(vek_version "build/$built")" || exit 1
    if [ -z "$version" ]; then version="$found"; fi
    if [ "$found" != "$version" ]; then
      echo "release: build/$built is of version '$found', not '$version': build again" >&2
      exit 1
    fi
  done
  programs+=(--arch "$arch" "$triple" "build/$preset/app/vek.exe" "build/$preset/tools/standin/standin.exe"
             "build/$posix/mirror/mirror.exe")
done
if [ "$pack" = 0 ]; then exit 0; fi

dist="${VEK_DIST:-$root/dist}"
python3 scripts/pack_release.py --out "$dist" --version "$version" --deps "$VEK_DEPS_DIR" "${programs[@]}"
echo "release: $dist"
(cd "$dist" && ls -l "vek-$version-win32.zip" "vek-$version-win64.zip" SHA256SUMS)
