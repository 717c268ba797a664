#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the presets of the tests (native, native32,
# win64, and fuzz's targets) and the release's programs (from win32, win64-ship, win32-posix-ship
# and win64-posix-ship, which e2e_release packs), runs the native unit tests as 64-bit and as
# 32-bit x86 programs (the latter under qemu-user), each fuzz target for a short bounded time, and
# the Windows tests under Wine on a virtual display. Exits non-zero on any failure.
#
# The Windows tests spend much of their time waiting on the programs they drive, so the rest of
# the work runs beside them, at the lowest scheduling priority: the release's builds (e2e_release
# needs them; a build of the same preset waits for the one under way) and then the fuzz targets,
# and at once, lower still, each native preset's build and run. Whatever the Windows tests need of
# the processors they get at once; the side work takes what they leave. Its output is kept in
# build/side-work.log (the native part's in build/side-work-native.log) and shown after the
# Windows tests. The 32-bit stage (scripts/test-win32.sh) runs beside them too, its output in
# build/win32-stage.log.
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
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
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
if [ "$check" = 0 ] || ! command -v ctest >/dev/null; then bash scripts/setup.sh; fi
# ctest runs on whatever it does not know, so a mistyped option would run every test.
vek_ctest_options test "$@"
if [ "$check" = 1 ]; then exit 0; fi

started=$(date +%s)
took() { echo "   ($1: $(($(date +%s) - started)) s since the start)"; }

# build PRESET [TARGET...]: configures the preset and builds it whole, or the targets named, under
# the preset's lock (the release's script takes the same lock), so two builds never write into one
# folder at once.
build() {
  local preset="$1"
  shift
  echo "== build $preset${*:+ ($*)}"
  mkdir -p build
  (
    flock 8
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" ${1:+--target "$@"}
  ) 8>>"build/.lock-$preset"
}

side_work() {
  local status=0 native_log="build/side-work-native.log"
  # The native presets' builds and tests run at once too, at the lowest priority of all
  # (SCHED_IDLE, which any process may take): they fill what the release's builds leave, whose
  # configure and link steps use one processor.
  (
    chrt --idle -p 0 "$BASHPID" >/dev/null || true
    native_status=0
    if build native; then ctest --preset native "$@" || native_status=1; else native_status=1; fi
    took "native tests"
    if build native32; then ctest --preset native32 "$@" || native_status=1; else native_status=1; fi
    took "native tests, 32-bit x86 under qemu-user"
    exit "$native_status"
  ) >"$native_log" 2>&1 &
  local native=$!
  bash scripts/release.sh --build-only || status=1
  took "the release's builds"
  if build fuzz vek_fuzzers; then ctest --preset fuzz "$@" || status=1; else status=1; fi
  took "fuzz targets"
  wait "$native" || status=1
  cat "$native_log"
  return "$status"
}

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

if [ "$busy" = 1 ]; then
  # shellcheck source=wine-env.sh
  . scripts/wine-env.sh
  trap 'stop_busy; vek_wine_stop' EXIT
  build win64 &
  win64=$!
  vek_wine_start "$root/build/win64"
  echo "   (WINEPREFIX=$WINEPREFIX DISPLAY=$DISPLAY)"
  status=0
  wait "$win64" || { echo "== the win64 build failed" >&2; exit 1; }
  bash scripts/release.sh --build-only || exit 1
  build native || exit 1
  build native32 || exit 1
  build fuzz vek_fuzzers || exit 1
  took "builds"
  echo "   (the 32-bit stage is left out under --busy: its guest's emulated processors would take the"
  echo "    busy loops' place; bash scripts/test-win32.sh runs it alone)"
  start_busy
  echo "== Windows tests under Wine, beside the busy loops"
  ctest --preset win64 "$@" || status=1
  took "Windows tests"
  echo "== native tests, 64-bit and 32-bit x86 under qemu-user, and the fuzz targets, beside the busy loops"
  ctest --preset native "$@" || status=1
  ctest --preset native32 "$@" || status=1
  ctest --preset fuzz "$@" || status=1
  stop_busy
  took "everything"
  exit "$status"
fi

# The side work in a session of its own, so that a run cut short ends the whole of it. It starts
# at once: until the Windows tests run it takes only what the win64 build leaves.
mkdir -p build
side_log="$root/build/side-work.log"
# Where the kernel schedules each session's processes as a group (autogroup), a nice value counts
# only within the session, and the session's own nice value sets its share against the rest: the
# side work sets its new session's, from inside it.
setsid nice -n 19 bash -c "$(declare -f build took side_work); started=$started; cd '$root'
  if [ -w /proc/self/autogroup ]; then echo 19 >/proc/self/autogroup 2>/dev/null || true; fi
  side_work \"\$@\"" side-work "$@" >"$side_log" 2>&1 &
side=$!
# The 32-bit stage (scripts/test-win32.sh: the 32-bit programs in the test bed's guest) beside
# the rest, in a session of its own too; its output in build/win32-stage.log, shown at the end.
win32_log="$root/build/win32-stage.log"
# Its session's share is set from inside, as the side work's is: the Windows tests come first.
setsid nice -n 10 bash -c 'if [ -w /proc/self/autogroup ]; then echo 10 >/proc/self/autogroup 2>/dev/null || true; fi
  exec bash scripts/test-win32.sh "$@"' win32-stage "$@" >"$win32_log" 2>&1 &
win32=$!
# shellcheck source=wine-env.sh
. scripts/wine-env.sh
trap 'kill -- "-$side" "-$win32" 2>/dev/null || true; vek_wine_stop' EXIT

# The win64 build, while the Wine prefix boots (a new one takes a while).
build win64 &
win64=$!
vek_wine_start "$root/build/win64"
echo "   (WINEPREFIX=$WINEPREFIX DISPLAY=$DISPLAY)"
took "Wine prefix"
if ! wait "$win64"; then
  echo "== the win64 build failed" >&2
  exit 1
fi
took "win64 build"

status=0
echo "== Windows tests under Wine (beside them: the other builds, native and fuzz runs; $side_log)"
# Every Windows test runs once: a failure fails the run.
ctest --preset win64 "$@" || status=1
took "Windows tests"

echo "== the side work: builds, native tests, 32-bit native tests, fuzz targets"
side_status=0
wait "$side" || side_status=$?
cat "$side_log"
if [ "$side_status" != 0 ]; then
  echo "== the side work failed (exit code $side_status); its output is above and in $side_log"
  status=1
fi
echo "== the 32-bit stage: the 32-bit programs under 32-bit Wine in the test bed's guest"
win32_status=0
wait "$win32" || win32_status=$?
cat "$win32_log"
if [ "$win32_status" != 0 ]; then
  echo "== the 32-bit stage failed (exit code $win32_status); its output is above and in $win32_log"
  status=1
fi
took "everything"
exit "$status"
