#!/usr/bin/env bash
# Soak run: the traced gauge against a simulator stand-in that goes away and comes back every
# few seconds, for ten minutes by default. Not part of the test suite.
#
#   bash scripts/soak.sh                  ten minutes
#   bash scripts/soak.sh --seconds 120    two
#
# It checks that the gauge never crashes and ends with exit code 0 when closed; that its handle
# count and working set stay flat after a warm-up; that the global atom of every closed link is
# gone (only the open link's may remain, and none after exit); that it drew all along. It prints
# its figures at the end and exits non-zero if a check failed. Logs stay in build/soak/.
#
# Options (seconds, whole or with a fraction):
#   --seconds N        the length of the run (default 600, or VEK_SOAK_SECONDS)
#   --outage-every S   the stand-in's time up between outages (default 4)
#   --outage-for S     the length of each outage (default 2)
#   --sample-every S   how often the gauge's figures are sampled (default 5)
#   --check            read the options, say nothing and end (the document test's check)
#   -h, --help         show this help and end
set -euo pipefail
# shellcheck source=options.sh
. "$(dirname "${BASH_SOURCE[0]}")/options.sh"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

check=0
soak_args=(--seconds "${VEK_SOAK_SECONDS:-600}")
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) vek_script_help "${BASH_SOURCE[0]}"; exit 0 ;;
    --check) check=1 ;;
    --seconds | --outage-every | --outage-for | --sample-every)
      if [ $# -lt 2 ] || ! [[ "$2" =~ ^[0-9]+([.][0-9]+)?$ ]] || [[ "$2" =~ ^0+([.]0+)?$ ]]; then
        echo "soak: $1 needs a number of seconds above 0 (see --help)" >&2
        exit 2
      fi
      soak_args+=("$1" "$2")
      shift ;;
    *) echo "soak: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ "$check" = 1 ]; then exit 0; fi

# shellcheck source=build-env.sh
. scripts/build-env.sh
vek_setup --quiet
vek_build --quiet win64 vek_traced standin soakwatch
build="$root/build/win64"

# shellcheck source=wine-env.sh
. scripts/wine-env.sh
# A prefix of its own: no test run's stand-in or gauge can meet this one's.
vek_wine_up "$build" "$root/build/soak-prefix"

python3 scripts/soak.py --build "$build" --out "$root/build/soak" "${soak_args[@]}"
