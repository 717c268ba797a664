#!/usr/bin/env bash
# Runs the benchmarks: builds what they need (win64 preset), runs them under Wine on a virtual
# display with a prefix of their own, prints one table and writes the figures to
# bench/results.json. Every figure is measured beside its floor in the same run; see
# bench/README.md for what each one means.
#
#   bash scripts/bench.sh            the full run, about five minutes
#   bash scripts/bench.sh --short    a few seconds a figure: proves the bench still works
# Further options: --no-build (use the build as it is), --results FILE (write the figures
# there instead), --only STEPS (some of the steps, e.g. link,sleep,gauge,mirror).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

short=()
only=()
build=1
results="$root/bench/results.json"
while [ $# -gt 0 ]; do
  case "$1" in
    --short) short=(--short) ;;
    --no-build) build=0 ;;
    --results) results="$2"; shift ;;
    --only) only=(--only "$2"); shift ;;
    *) echo "bench: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

if [ "$build" = 1 ]; then
  bash scripts/setup.sh
  cmake --preset win64 >/dev/null
  cmake --build --preset win64 --target vek vek_traced standin mirror mirror_traced gauge_probe vek_bench \
    bench_floor >/dev/null
fi
build_dir="$root/build/win64"

# Inside the test run the prefix and the display are up already; otherwise bring up our own.
if [ -z "${WINE:-}" ] || [ -z "${DISPLAY:-}" ]; then
  # shellcheck source=wine-env.sh
  . scripts/wine-env.sh
  export VEK_WINEPREFIX="${VEK_WINEPREFIX:-$root/build/bench-prefix}"
  trap vek_wine_stop EXIT
  vek_wine_start "$build_dir"
fi
PYTHONDONTWRITEBYTECODE=1 python3 "$root/bench/bench.py" --build "$build_dir" --results "$results" "${short[@]}" "${only[@]}"
