#!/usr/bin/env bash
# Runs the benchmarks: builds what they need (win64 preset), runs them under Wine on a virtual
# display with a prefix of their own, prints one table and writes the figures to
# bench/results.json. Every figure is measured beside its floor in the same run; see
# bench/README.md for what each one means.
#
#   bash scripts/bench.sh            the full run, about ten minutes
#   bash scripts/bench.sh --short    a few seconds a figure: proves the bench still works
#
# Options:
#   --short          the short mode (the test suite's bench_short)
#   --only STEPS     some of the steps, comma-separated: link, sleep, gauge, mirror, web, frame,
#                    startup, footprint (gauge needs link and sleep; mirror needs all three)
#   --results FILE   write the figures to FILE instead of bench/results.json
#   --no-build       use the build as it is
#   --check          read the options, say nothing and end (the document test's check)
#   -h, --help       show this help and end
set -euo pipefail
# shellcheck source=options.sh
. "$(dirname "${BASH_SOURCE[0]}")/options.sh"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

short=()
only=()
build=1
check=0
results="$root/bench/results.json"
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) vek_script_help "${BASH_SOURCE[0]}"; exit 0 ;;
    --check) check=1 ;;
    --short) short=(--short) ;;
    --no-build) build=0 ;;
    --results | --only)
      if [ $# -lt 2 ]; then echo "bench: $1 needs a value (see --help)" >&2; exit 2; fi
      if [ "$1" = --results ]; then results="$2"; else only=(--only "$2"); fi
      shift ;;
    *) echo "bench: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
build_dir="$root/build/win64"
# The step names are the driver's: it reads them, before anything is built.
if [ "${#only[@]}" -gt 0 ]; then
  python3 "$root/bench/bench.py" --check --build "$build_dir" --results "$results" "${only[@]}"
fi
if [ "$check" = 1 ]; then exit 0; fi

if [ "$build" = 1 ]; then
  # shellcheck source=build-env.sh
  . scripts/build-env.sh
  vek_setup
  vek_build --quiet win64 vek vek_traced standin mirror mirror_traced gauge_probe vek_bench bench_floor
fi

# Inside the test run the prefix and the display are up already; otherwise bring up our own.
# shellcheck source=wine-env.sh
. scripts/wine-env.sh
vek_wine_up --reuse "$build_dir" "${VEK_WINEPREFIX:-$root/build/bench-prefix}"
PYTHONDONTWRITEBYTECODE=1 python3 "$root/bench/bench.py" --build "$build_dir" --results "$results" "${short[@]}" "${only[@]}"
