#!/usr/bin/env bash
# Runs inside the 32-bit test bed's guest (scripts/vm32.sh boots it; scripts/test-win32.sh
# writes the job that calls this): brings up 32-bit Wine in the prefix the guest image holds and
# a virtual display, and runs the win32-tests build's tests with ctest, the options given going
# to ctest. Not for the host: its kernel cannot run 32-bit code.
#
# With VEK_GUEST_PART=K/N (the stage runs N guests at once) it runs the K-th of N parts of the
# tests the options select. Guest 1 lists them (ctest -N, which runs the test programs'
# discovery and writes its results into the build), shares them out, heaviest first, to the
# part with the least so far (a whole-program test, such as the end-to-end ones, counts as
# fifteen test cases: about what they take in the guest), writes part-J.txt for each part into
# the job's folder (VEK_JOB_DIR), flushes what it wrote and says parts-ready; the host copies
# part-J.txt to guest J's folder as part.txt, which guest J waits for (at most
# VEK_GUEST_PART_WAIT seconds, default 900) before it starts ctest, so no two guests run the
# discovery at once. A part holds ctest's -I list of positions among the tests selected, or
# "none".
#
#   bash scripts/win32-guest.sh -R e2e32     (in the guest)
#
# Arguments and options:
#   CTEST OPTIONS    go to ctest
#   --check          (first) read the options, say nothing and end (the document test's check)
#   -h, --help       (first) show this help and end
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=options.sh
. "$here/options.sh"
case "${1:-}" in
  -h | --help) vek_script_help "${BASH_SOURCE[0]}"; exit 0 ;;
  --check) vek_ctest_options win32-guest "${@:2}"; exit 0 ;;
esac
vek_ctest_options win32-guest "$@"
cd "$here/.."
export VEK_WINEARCH=win32 VEK_WINEPREFIX="${VEK_WINEPREFIX:-/root/wine32}"
export VEK_SIMPC_PREFIX="${VEK_SIMPC_PREFIX:-/root/wine32-simpc}"
# A program that crashes ends at once instead of waiting on Wine's debugger.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-winedbg.exe=d}"
# shellcheck source=wine-env.sh
. scripts/wine-env.sh
vek_wine_up build/win32-tests || exit 1
echo "win32-guest: WINEPREFIX=$WINEPREFIX DISPLAY=$DISPLAY, $(nproc) processors, $(wine --version)," \
  "network: $(ip -br -4 addr | tr -s ' ' | paste -sd ';')"
part="${VEK_GUEST_PART:-1/1}"
if ! [[ "$part" =~ ^([1-9])/([1-9])$ ]] || [ "${BASH_REMATCH[1]}" -gt "${BASH_REMATCH[2]}" ]; then
  echo "win32-guest: VEK_GUEST_PART is K/N with 1 <= K <= N <= 9, not '$part'" >&2
  exit 2
fi
k="${BASH_REMATCH[1]}" n="${BASH_REMATCH[2]}"
if [ "$n" = 1 ]; then
  ctest --preset win32-tests "$@"
  exit
fi
jobdir="${VEK_JOB_DIR:-}"
if [ ! -d "$jobdir" ]; then
  echo "win32-guest: VEK_JOB_DIR must name the job's folder, where the parts are handed on" >&2
  exit 2
fi
if [ "$k" = 1 ]; then
  list="$(ctest --preset win32-tests -N "$@")" || { echo "win32-guest: ctest could not list the tests"; exit 1; }
  # A -I of the caller's own selects by positions that a part's list would replace: then the
  # first part runs them all.
  whole=0
  for word in "$@"; do
    case "$word" in -I* | --tests-information*) whole=1 ;; esac
  done
  grep -E '^ *Test +#[0-9]+: ' <<<"$list" | sed -E 's/^ *Test +#[0-9]+: //' |
    awk -v n="$n" -v dir="$jobdir" -v whole="$whole" '
      { name[NR] = $0; weight[NR] = index($0, ".") ? 1 : 15 }
      END {
        for (j = 1; j <= n; j++) { load[j] = 0; list[j] = "" }
        # Heaviest first, each to the part with the least so far; ties in the listed order.
        for (w = 15; w >= 1; w -= 14) for (i = 1; i <= NR; i++) if (weight[i] == w) {
          best = 1
          if (!whole) for (j = 2; j <= n; j++) if (load[j] < load[best]) best = j
          load[best] += w
          list[best] = list[best] "," i
        }
        for (j = 1; j <= n; j++) {
          file = dir "/part-" j ".txt"
          if (list[j] == "") print "none" > file
          else print "0,0,0" list[j] > file
          close(file)
        }
      }'
  sync
  cp "$jobdir/part-1.txt" "$jobdir/part.txt"
  touch "$jobdir/parts-ready"
  echo "win32-guest: $(grep -cE '^ *Test +#[0-9]+: ' <<<"$list") tests shared out among $n guests"
else
  waited=0
  while [ ! -f "$jobdir/part.txt" ]; do
    if [ "$waited" -ge "${VEK_GUEST_PART_WAIT:-900}" ]; then
      echo "win32-guest: no part from guest 1 after $waited s"
      exit 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
fi
tests="$(cat "$jobdir/part.txt")"
case "$tests" in
  none) echo "win32-guest: no test in part $k of $n"; exit 0 ;;
  stop) echo "win32-guest: guest 1 could not share the tests out"; exit 1 ;;
esac
echo "win32-guest: part $k of $n"
ctest --preset win32-tests -I "$jobdir/part.txt" "$@"
