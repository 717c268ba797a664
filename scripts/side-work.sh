#!/usr/bin/env bash
# The test command's side work: the release's builds (e2e_release packs them; a build of the same
# preset waits for the one under way), then the fuzz targets' build and run; and from the start,
# beside those, each native preset's build and tests (native, then native32: its tests as 32-bit
# x86 programs under qemu-user), whose output goes to build/side-work-native.log and is printed at
# the end. Exits non-zero if any of it failed.
#
# With VEK_SIDE_WORK_AFTER=FILE (scripts/test.sh sets it) the native presets and the fuzz targets
# start once FILE is there, at most an hour later: the 32-bit stage makes it once its guest's
# image is there, which on a new machine the stage builds in the same idle class, and which the
# stage's guest, the test command's longest part, cannot start without. The release's builds,
# which the Windows tests' release test needs, start at once.
#
# scripts/test.sh starts it beside the Windows tests, in the idle scheduling class, so that it
# takes only the processor time they leave; run on its own it runs at the priority it is given.
#
#   bash scripts/side-work.sh -R DialAngle    the side work, its tests limited to those names
#
# Options:
#   CTEST OPTIONS    go to every ctest run (-R REGEX, -E REGEX, -L LABEL, ...); an option
#                    ctest --help does not list is refused
#   --check          (first) read the options, say nothing and end (the document test's check)
#   -h, --help       (first) show this help and end
set -euo pipefail
# shellcheck source=options.sh
. "$(dirname "${BASH_SOURCE[0]}")/options.sh"
# shellcheck source=build-env.sh
. "$(dirname "${BASH_SOURCE[0]}")/build-env.sh"
cd "$VEK_ROOT"

check=0
case "${1:-}" in
  -h | --help) vek_script_help "${BASH_SOURCE[0]}"; exit 0 ;;
  --check) check=1; shift ;;
esac
if [ "$check" = 0 ] || ! command -v ctest >/dev/null; then vek_setup; fi
vek_ctest_options side-work "$@"
if [ "$check" = 1 ]; then exit 0; fi

# after_image: with VEK_SIDE_WORK_AFTER set (the test command sets it), waits until that file
# is there, at most an hour: the 32-bit stage makes it once its guest's image is built or found.
after_image() {
  local waited=0
  if [ -z "${VEK_SIDE_WORK_AFTER:-}" ]; then return 0; fi
  while [ ! -e "$VEK_SIDE_WORK_AFTER" ] && [ "$waited" -lt 3600 ]; do
    sleep 1
    waited=$((waited + 1))
  done
  if [ "$waited" -gt 2 ]; then vek_took "$1 waited $waited s for the 32-bit stage's image"; fi
}

status=0
native_log="build/side-work-native.log"
mkdir -p build
# The native presets fill the time that the release's configure and link steps, which use one
# processor, leave.
(
  native_status=0
  after_image "the native presets"
  if vek_build native; then ctest --preset native "$@" || native_status=1; else native_status=1; fi
  vek_took "native tests"
  if vek_build native32; then ctest --preset native32 "$@" || native_status=1; else native_status=1; fi
  vek_took "native tests, 32-bit x86 under qemu-user"
  exit "$native_status"
) >"$native_log" 2>&1 &
native=$!
bash scripts/release.sh --build-only || status=1
vek_took "the release's builds"
after_image "the fuzz targets"
if vek_build fuzz vek_fuzzers; then ctest --preset fuzz "$@" || status=1; else status=1; fi
vek_took "fuzz targets"
wait "$native" || status=1
cat "$native_log"
exit "$status"
