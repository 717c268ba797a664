#!/usr/bin/env bash
# with-wine.sh BUILD_DIR COMMAND...: runs COMMAND with the Wine prefix and a virtual display up.
# Inside the test command they are up already and COMMAND simply runs; on its own it brings up
# its own and stops them afterwards.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build_dir="$1"
shift
if [ -n "${WINE:-}" ] && [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
# shellcheck source=wine-env.sh
. "$here/wine-env.sh"
# Set first: a start that fails half-way stops what it started.
trap vek_wine_stop EXIT
vek_wine_start "$build_dir" || exit 1
"$@"
exit $?
