#!/usr/bin/env bash
# Runs COMMAND with the Wine prefix and a virtual display up. Inside the test command they are up
# already and COMMAND simply runs; on its own it brings up its own and stops them afterwards.
#
#   bash scripts/with-wine.sh build/win64 ctest --preset win64 -R e2e_release
#
# Arguments and options:
#   BUILD_DIR    the build whose Wine prefix to use (BUILD_DIR/wine-prefix)
#   COMMAND...   the command to run, with its arguments
#   --own-server (first) COMMAND starts on a wineserver of its own: inside the test command, the
#                prefix's server is stopped (ending what earlier tests left running in the
#                prefix) and started again. Each end-to-end test file runs so: a server that
#                an earlier file's storms left spinning on a socket nobody holds (Wine was
#                seen to) would slow every later program of the prefix.
#   --check      (first) read the arguments, say nothing and end (the document test's check)
#   -h, --help   (first) show this help and end
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=options.sh
. "$here/options.sh"
check=0
own_server=0
case "${1:-}" in
  -h | --help) vek_script_help "${BASH_SOURCE[0]}"; exit 0 ;;
  --check) check=1; shift ;;
esac
if [ "${1:-}" = --own-server ]; then
  own_server=1
  shift
fi
case "${1:-}" in
  -*) echo "with-wine: unknown option $1 (see --help)" >&2; exit 2 ;;
esac
if [ $# -lt 2 ]; then
  echo "with-wine: needs BUILD_DIR and COMMAND (see --help)" >&2
  exit 2
fi
if [ "$check" = 1 ]; then exit 0; fi
build_dir="$1"
shift
# shellcheck source=wine-env.sh
. "$here/wine-env.sh"
vek_wine_up --reuse "$build_dir" || exit 1
if [ "$own_server" = 1 ] && [ "${#VEK_EXIT_ACTIONS[@]}" = 0 ]; then vek_wine_new_server; fi
# With nothing of its own to stop afterwards, COMMAND takes this process's place (a test's
# time-out then ends COMMAND itself).
if [ "${#VEK_EXIT_ACTIONS[@]}" = 0 ]; then exec "$@"; fi
"$@"
exit $?
