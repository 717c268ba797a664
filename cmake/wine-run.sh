#!/usr/bin/env bash
# Runs a Windows program under 64-bit Wine; ctest uses it as the cross-compiling emulator.
# Inside the test command the Wine prefix and the virtual display are already up (WINE set);
# run on its own (ctest by hand), it brings up its own and stops them afterwards.
#
# The program's output goes through a file: Wine's helper processes (services, explorer) may be
# started by the program and inherit its stdout, and a pipe they hold open would keep ctest
# waiting for an end of file long after the program has exited.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ -z "${WINE:-}" ] || [ -z "${DISPLAY:-}" ]; then
  # shellcheck source=../scripts/wine-env.sh
  . "$here/../scripts/wine-env.sh"
  build_dir="$(cd "$(dirname "$1")" && while [ ! -f CMakeCache.txt ] && [ "$PWD" != / ]; do cd ..; done; pwd)"
  vek_wine_up "$build_dir" || exit 1
fi
out="$(mktemp)"
"$WINE" "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
rm -f "$out"
exit "$rc"
