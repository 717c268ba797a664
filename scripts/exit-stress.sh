#!/usr/bin/env bash
# Starts the gauge under Wine with the stand-in serving and closes it as soon as its window
# shows, COUNT times, then prints how many exits were 0 and which were not. Not part of the test
# command (which runs a short form of it, e2e_exits); takes some minutes.
#
#   bash scripts/exit-stress.sh              300 starts of the win64 build's vek.exe
#   bash scripts/exit-stress.sh 50           50 starts
#
# Arguments and options:
#   COUNT        how many starts (default 300)
#   PROGRAM      the gauge to start (default: the win64 build's vek.exe), after COUNT
#   --check      read the arguments, say nothing and end (the document test's check)
#   -h, --help   show this help and end
set -euo pipefail
# shellcheck source=options.sh
. "$(dirname "${BASH_SOURCE[0]}")/options.sh"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

check=0
words=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) vek_script_help "${BASH_SOURCE[0]}"; exit 0 ;;
    --check) check=1 ;;
    -*) echo "exit-stress: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) words+=("$1") ;;
  esac
  shift
done
if [ "${#words[@]}" -gt 2 ]; then
  echo "exit-stress: unexpected argument ${words[2]} (see --help)" >&2
  exit 2
fi
count="${words[0]:-300}"
if ! [[ "$count" =~ ^[1-9][0-9]*$ ]]; then
  echo "exit-stress: COUNT must be a whole number above 0, not $count (see --help)" >&2
  exit 2
fi
if [ "$check" = 1 ]; then exit 0; fi
# shellcheck source=build-env.sh
. scripts/build-env.sh
vek_setup --quiet
vek_build --quiet win64 vek standin gauge_probe
export VEK_BUILD="$root/build/win64"
exec bash scripts/with-wine.sh "$VEK_BUILD" python3 tests/e2e/exit_stress.py "$count" ${words[1]:+"${words[1]}"}
