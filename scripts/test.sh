#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the presets of the tests (native, native32,
# win64, and fuzz's targets) and the release's programs (from win32, win64-ship, win32-posix-ship
# and win64-posix-ship, which e2e_release packs), runs the native unit tests as 64-bit and as
# 32-bit x86 programs (the latter under qemu-user), each fuzz target for a short bounded time, and
# the Windows tests under Wine on a virtual display. Exits non-zero on any failure.
#
# The Windows tests spend much of their time waiting on the programs they drive, so the rest of
# the work (scripts/side-work.sh) runs beside them, in the idle scheduling class (SCHED_IDLE; at
# nice 19 where that is refused, which the run says): the release's builds (e2e_release needs
# them; a build of the same preset waits for the one under way) and then the fuzz targets, and
# beside those each native preset's build and run. Whatever the Windows tests need of the
# processors they get at once; the side work takes what they leave. Its output is kept in
# build/side-work.log (the native part's in build/side-work-native.log) and shown after the
# Windows tests. The 32-bit stage (scripts/test-win32.sh) runs beside them too, its output in
# build/win32-stage.log; on a new machine it builds the test bed's guest image first, beside its
# own builds and in the side work's scheduling class, and the side work, which has time to
# spare, starts its native presets and fuzz targets once that image is there (an image already
# built is found at once); its release builds start at once.
#
# With --busy, every build comes first; then the tests run one after another with one busy
# process per processor beside them (as many as `nproc` counts: taskset's share, if any), at
# the tests' own priority, so that a test whose outcome depends on the machine's speed shows it.
#
#   bash scripts/test.sh                  every test
#   bash scripts/test.sh -R DialAngle     the tests whose names match, in every run
#   bash scripts/test.sh --busy           every test, on a machine kept busy
#
# Options:
#   CTEST OPTIONS    go to every ctest run (-R REGEX, -E REGEX, -L LABEL, ...); an option
#                    ctest --help does not list is refused (ctest itself would ignore it)
#   --busy           build first, then run the tests beside a busy loop on each processor
#   --check          read the options, say nothing and end (the document test's check)
#   -h, --help       show this help and end
set -euo pipefail
# shellcheck source=options.sh
. "$(dirname "${BASH_SOURCE[0]}")/options.sh"
# shellcheck source=build-env.sh
. "$(dirname "${BASH_SOURCE[0]}")/build-env.sh"
root="$VEK_ROOT"
cd "$root"

check=0
busy=0
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) vek_script_help "${BASH_SOURCE[0]}"; exit 0 ;;
    --check) check=1 ;;
    --busy) busy=1 ;;
    *) break ;;
  esac
  shift
done
# The options are checked against ctest's own list, so ctest comes first on a new machine.
if [ "$check" = 0 ] || ! command -v ctest >/dev/null; then vek_setup; fi
vek_ctest_options test "$@"
if [ "$check" = 1 ]; then exit 0; fi
# The run's times count from here (vek_took).
VEK_STARTED=$(date +%s)

# One busy loop per processor, at the tests' own priority and in their session (where the
# kernel schedules sessions as groups, a loop in a session of its own would take a share of its
# own instead of competing with the tests).
busy_pids=()
start_busy() {
  local i
  for i in $(seq 1 "$(nproc)"); do
    sh -c 'while :; do :; done' &
    busy_pids+=("$!")
  done
  echo "   (${#busy_pids[@]} busy loops beside the tests: ${busy_pids[*]})"
}
stop_busy() {
  if [ ${#busy_pids[@]} -gt 0 ]; then kill "${busy_pids[@]}" 2>/dev/null || true; fi
  busy_pids=()
}

# shellcheck source=wine-env.sh
. scripts/wine-env.sh

if [ "$busy" = 1 ]; then
  vek_build win64 &
  win64=$!
  vek_wine_up "$root/build/win64"
  vek_on_exit stop_busy
  echo "   (WINEPREFIX=$WINEPREFIX DISPLAY=$DISPLAY)"
  status=0
  wait "$win64" || { echo "== the win64 build failed" >&2; exit 1; }
  bash scripts/release.sh --build-only || exit 1
  vek_build native || exit 1
  vek_build native32 || exit 1
  vek_build fuzz vek_fuzzers || exit 1
  vek_took "builds"
  echo "   (the 32-bit stage is left out under --busy: its guest's emulated processors would take the"
  echo "    busy loops' place; bash scripts/test-win32.sh runs it alone)"
  start_busy
  echo "== Windows tests under Wine, beside the busy loops"
  ctest --preset win64 "$@" || status=1
  vek_took "Windows tests"
  echo "== native tests, 64-bit and 32-bit x86 under qemu-user, and the fuzz targets, beside the busy loops"
  ctest --preset native "$@" || status=1
  ctest --preset native32 "$@" || status=1
  ctest --preset fuzz "$@" || status=1
  stop_busy
  vek_took "everything"
  exit "$status"
fi

# The side work starts at once: until the Windows tests run it takes only what the win64 build
# leaves. It stays in the tests' session, where the kernel schedules sessions as groups
# (autogroup): there the idle class yields to the tests, while in a session of its own it would
# get a group, and a share, of its own. A process group of its own (job control, for its start
# alone) lets a run cut short end the whole of it.
# beside LOG COMMAND...: starts COMMAND beside the tests, its output in LOG, in a process group
# of its own (job control for its start alone), which the run's end ends as a whole; its pid in
# beside_pid.
beside() {
  local log="$1"
  shift
  set -m
  "$@" </dev/null >"$log" 2>&1 &
  beside_pid=$!
  set +m
  vek_on_exit "kill -- -$beside_pid 2>/dev/null"
}
mkdir -p build
side_log="$root/build/side-work.log"
if ! vek_low_priority; then
  echo "== the idle scheduling class is refused here: the side work runs at nice 19 instead"
fi
# The 32-bit stage (scripts/test-win32.sh: the 32-bit programs in the test bed's guest) beside
# the rest, in the tests' session too, at nice 10: the Windows tests come first (beside them at
# an equal share, the mirror's flood test saw its flood slowed), and the side work, in the idle
# class, after it. Its output in build/win32-stage.log, shown at the end.
win32_log="$root/build/win32-stage.log"
image_flag="$root/build/.win32-image-ended.$$"
rm -f "$image_flag"
vek_on_exit 'rm -f "$image_flag"'
beside "$win32_log" env VEK_IMAGE_FLAG="$image_flag" nice -n 10 bash scripts/test-win32.sh "$@"
win32=$beside_pid
# The side work's native presets and fuzz targets start once the stage has its guest's image,
# which on a new machine (or after a change to scripts/vm32-image.sh) the stage builds, in the
# idle class too: the stage's guest cannot start without it, while the side work ends long
# before the Windows tests and can wait. Its release builds start at once (the Windows tests'
# release test packs them). An image already there is found at once; the stage makes the flag
# file also when it fails or ends before, and the wait is bounded all the same.
beside "$side_log" env VEK_SIDE_WORK_AFTER="$image_flag" "${VEK_LOW_PRIORITY[@]}" bash scripts/side-work.sh "$@"
side=$beside_pid

# The win64 build, while the Wine prefix boots (a new one takes a while).
vek_build win64 &
win64=$!
vek_wine_up "$root/build/win64"
echo "   (WINEPREFIX=$WINEPREFIX DISPLAY=$DISPLAY)"
vek_took "Wine prefix"
if ! wait "$win64"; then
  echo "== the win64 build failed" >&2
  exit 1
fi
vek_took "win64 build"

status=0
echo "== Windows tests under Wine (beside them: the other builds, native and fuzz runs; $side_log)"
# Every Windows test runs once: a failure fails the run.
ctest --preset win64 "$@" || status=1
vek_took "Windows tests"

# finish WHAT PID LOG: waits for what was started beside the tests, prints its output and fails
# the run if it failed.
finish() {
  local code=0
  wait "$2" || code=$?
  cat "$3"
  if [ "$code" != 0 ]; then
    echo "== $1 failed (exit code $code); its output is above and in $3"
    status=1
  fi
}
echo "== the side work: builds, native tests, 32-bit native tests, fuzz targets"
finish "the side work" "$side" "$side_log"
echo "== the 32-bit stage: the 32-bit programs under 32-bit Wine in the test bed's guest"
finish "the 32-bit stage" "$win32" "$win32_log"
vek_took "everything"
exit "$status"
