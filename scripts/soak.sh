#!/usr/bin/env bash
# Soak run: the traced gauge against a simulator stand-in that goes away and comes back every
# few seconds, for ten minutes by default. Not part of the test suite.
#
#   bash scripts/soak.sh [--seconds N] [--outage-every S] [--outage-for S] [--sample-every S]
#
# VEK_SOAK_SECONDS also sets the length. It checks that the gauge never crashes and ends with
# exit code 0 when closed; that its handle count and working set stay flat after a warm-up;
# that the global atom of every closed link is gone (only the open link's may remain, and none
# after exit); that it drew all along. It prints its figures at the end and exits non-zero if a
# check failed. Logs stay in build/soak/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh >/dev/null
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target vek_traced standin soakwatch >/dev/null
build="$root/build/win64"

# shellcheck source=wine-env.sh
. scripts/wine-env.sh
# A prefix of its own: no test run's stand-in or gauge can meet this one's.
export VEK_WINEPREFIX="$root/build/soak-prefix"
vek_wine_start "$build"
trap vek_wine_stop EXIT

python3 scripts/soak.py --build "$build" --out "$root/build/soak" \
  --seconds "${VEK_SOAK_SECONDS:-600}" "$@"
