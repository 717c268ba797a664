#!/usr/bin/env bash
# The 32-bit stage of the test run: the programs of the 32-bit release run as 32-bit code, under
# 32-bit Wine in the test bed's guest (scripts/vm32.sh). It builds the release's 32-bit programs
# (presets win32 and win32-posix-ship, the same files the zip holds) and the win32-tests preset
# (the Windows tests and the probe as 32-bit programs), boots the guest, and runs there, with
# ctest, the Windows tests and the end-to-end tests of the shipped gauge, stand-in and mirror.
# The browser of the web gauge's test runs here on the host, on a port forwarded into the guest
# (tests/e2e/win32_browser.py).
#
# The guest's image (scripts/vm32-image.sh) is built beside those builds where it is missing or
# out of date (a new machine's first run, a changed vm32-image.sh), in the side work's
# scheduling class (SCHED_IDLE, or nice 19 where that is refused), so that it takes only the
# processor time the rest leaves; its output is in build/win32-stage/image.log, its steps' logs
# in build/win32-stage/image/. A build that fails fails the stage, its logs kept there.
#
# The guest's console log and the job's output are kept in build/win32-stage/, and copied with
# the tests' own artifacts to build/win32-tests/e2e-artifacts/. Exits non-zero on any failure,
# a guest that did not come up or a job that ran past its limit (VEK_WIN32_LIMIT seconds,
# default 1800) included.
#
#   bash scripts/test-win32.sh                the whole stage
#   bash scripts/test-win32.sh -R e2e32       the end-to-end tests only
#
# Options:
#   CTEST OPTIONS    go to the guest's ctest run (-R REGEX, -E REGEX, -L LABEL, ...)
#   --check          read the options, say nothing and end (the document test's check)
#   -h, --help       show this help and end
set -uo pipefail
# shellcheck source=options.sh
. "$(dirname "${BASH_SOURCE[0]}")/options.sh"
# shellcheck source=build-env.sh
. "$(dirname "${BASH_SOURCE[0]}")/build-env.sh"
root="$VEK_ROOT"
cd "$root"
case "${1:-}" in
  -h | --help) vek_script_help "${BASH_SOURCE[0]}"; exit 0 ;;
  --check) vek_ctest_options test-win32 "${@:2}"; exit 0 ;;
esac
vek_ctest_options test-win32 "$@"
vek_setup || exit 1

stage="$root/build/win32-stage"
artifacts="$root/build/win32-tests/e2e-artifacts"
rm -rf "$stage" "$artifacts"
mkdir -p "$stage/browser"

# The image beside the builds, at the stage's own priority: the stage's guest, which cannot
# start without it, ends the test command last, and in the side work's idle class a new image
# took some 350 s on two cores instead of some 150 s alone. It bounds its own steps (the wait
# for another run's build of it included), so waiting for it is bounded too.
# VEK_IMAGE_FLAG, when set, names a file made once the image is there or its build has ended
# (the test command starts its side work then), and at the stage's end whatever happened.
image_log="$stage/image.log"
if [ -n "${VEK_IMAGE_FLAG:-}" ]; then vek_on_exit 'touch "$VEK_IMAGE_FLAG"'; fi
(
  bash scripts/vm32-image.sh --log-dir "$stage/image" &
  build=$!
  trap 'kill "$build" 2>/dev/null' TERM
  code=0
  wait "$build" || code=$?
  if [ -n "${VEK_IMAGE_FLAG:-}" ]; then touch "$VEK_IMAGE_FLAG"; fi
  exit "$code"
) >"$image_log" 2>&1 &
image=$!
vek_on_exit 'kill "$image" 2>/dev/null'

echo "== 32-bit stage: builds (win32, win32-posix-ship, win32-tests) and, beside them, the guest's image if it is not up to date"
if ! { vek_build --quiet win32 vek standin && vek_build --quiet win32-posix-ship mirror &&
       vek_build --quiet win32-tests; }; then
  echo "== 32-bit stage: a build failed" >&2
  vek_build win32 vek standin 2>&1 | tail -20
  vek_build win32-posix-ship mirror 2>&1 | tail -20
  vek_build win32-tests 2>&1 | tail -20
  exit 1
fi
vek_took "32-bit stage, builds"
image_status=0
wait "$image" || image_status=$?
cat "$image_log"
if [ "$image_status" != 0 ]; then
  echo "== 32-bit stage failed: the guest's image could not be built (exit code $image_status);" \
    "its logs: $image_log and $stage/image/" >&2
  exit 1
fi
vek_took "32-bit stage, the guest's image"
mkdir -p "$artifacts"
guest_web_port=8180
host_web_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
# Where the shipped gauge keeps its angle, which one test reads from the gauge's memory: the
# address of dialAngle less the program's image base.
gauge="$root/build/win32/app/vek.exe"
angle="$(i686-w64-mingw32-nm "$gauge" | awk '$3 == "_dialAngle" {print $1}')"
base="$(i686-w64-mingw32-objdump -p "$gauge" | awk '$1 == "ImageBase" {print $2}')"
angle_rva=""
if [ -n "$angle" ] && [ -n "$base" ]; then angle_rva="$(printf '0x%x' $((0x$angle - 0x$base)))"; fi
{
  echo "export VEK_GAUGE_ANGLE_RVA=$angle_rva"
  echo "export VEK_GUEST_WEB_PORT=$guest_web_port VEK_BROWSER_DIR=$(printf %q "$stage/browser")"
  printf 'exec bash %q' "$root/scripts/win32-guest.sh"
  printf ' %q' "$@"
  echo
} >"$stage/job.sh"

python3 tests/e2e/win32_browser.py --dir "$stage/browser" --port "$host_web_port" \
  --artifacts "$artifacts/web" --until "$stage/ended" --limit 3600 >"$stage/browser.log" 2>&1 &
browser=$!
vek_on_exit 'touch "$stage/ended"; kill "$browser" 2>/dev/null'

echo "== 32-bit stage: the guest (its console: $stage/console.log)"
status=0
bash scripts/vm32.sh --limit "${VEK_WIN32_LIMIT:-1800}" --forward "$host_web_port:$guest_web_port" \
  "$root" "$stage/job.sh" >"$stage/vm32.log" 2>&1 || status=$?
touch "$stage/ended"
wait "$browser" 2>/dev/null
cat "$stage/output.log" 2>/dev/null
cat "$stage/vm32.log" "$stage/browser.log"
cp "$stage/console.log" "$artifacts/vm32-console.log" 2>/dev/null
if [ "$status" != 0 ]; then
  echo "== 32-bit stage failed (exit code $status); the guest's console: $artifacts/vm32-console.log"
fi
vek_took "32-bit stage, everything"
exit "$status"
