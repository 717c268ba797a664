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

# The image beside the builds, at the side work's priority. It bounds its own steps (the wait
# for another run's build of it included), so waiting for it is bounded too.
vek_low_priority || true
image_log="$stage/image.log"
"${VEK_LOW_PRIORITY[@]}" bash scripts/vm32-image.sh --log-dir "$stage/image" >"$image_log" 2>&1 &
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
# Where the shipped gauge keeps its angle, which one test reads from the gauge's memory: the
# address of dialAngle less the program's image base.
gauge="$root/build/win32/app/vek.exe"
angle="$(i686-w64-mingw32-nm "$gauge" | awk '$3 == "_dialAngle" {print $1}')"
base="$(i686-w64-mingw32-objdump -p "$gauge" | awk '$1 == "ImageBase" {print $2}')"
angle_rva=""
if [ -n "$angle" ] && [ -n "$base" ]; then angle_rva="$(printf '0x%x' $((0x$angle - 0x$base)))"; fi

# The tests are shared out among guests that run at once (VEK_WIN32_GUESTS, default 2): most of
# a guest's time goes to waits of the tests' own and to starting programs one after another, so
# that one guest keeps about one of the host's processors busy. Each guest is a machine of its
# own (its Wine server, display and prefixes), so tests in different guests cannot meet. Guest 1
# lists the tests (the listing runs the test programs' discovery, which writes into the build)
# and writes each guest's part into its own folder; the host hands the parts on, and the other
# guests wait for theirs before they start ctest. Each guest has its folder
# build/win32-stage/guest-N (console, output) and its own browser on a port of its own.
guests="${VEK_WIN32_GUESTS:-2}"
if ! [[ "$guests" =~ ^[1-9]$ ]]; then
  echo "== 32-bit stage: VEK_WIN32_GUESTS is a number of guests from 1 to 9, not '$guests'" >&2
  exit 2
fi
limit="${VEK_WIN32_LIMIT:-1800}"
guest_web_port=8180
pids=()
for k in $(seq 1 "$guests"); do
  dir="$stage/guest-$k"
  mkdir -p "$dir/browser"
  host_web_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  {
    echo "export VEK_GAUGE_ANGLE_RVA=$angle_rva VEK_GUEST_PART=$k/$guests VEK_JOB_DIR=$(printf %q "$dir")"
    echo "export VEK_GUEST_WEB_PORT=$guest_web_port VEK_BROWSER_DIR=$(printf %q "$dir/browser")"
    printf 'exec bash %q' "$root/scripts/win32-guest.sh"
    printf ' %q' "$@"
    echo
  } >"$dir/job.sh"
  python3 tests/e2e/win32_browser.py --dir "$dir/browser" --port "$host_web_port" \
    --artifacts "$artifacts/web" --until "$stage/ended" --limit 3600 >"$dir/browser.log" 2>&1 &
  vek_on_exit "kill $! 2>/dev/null"
  bash scripts/vm32.sh --limit "$limit" --forward "$host_web_port:$guest_web_port" \
    "$root" "$dir/job.sh" >"$dir/vm32.log" 2>&1 &
  pids+=("$!")
done
vek_on_exit 'touch "$stage/ended"'
echo "== 32-bit stage: $guests guest(s) (their consoles: $stage/guest-*/console.log)"

# The parts from guest 1 to the others. Guest 1 writes "none" in a part it has no test for, and
# when it cannot list the tests, or ends before it has, the others are told to stop.
relay() {
  local k deadline=$(($(date +%s) + limit))
  while [ ! -f "$stage/guest-1/parts-ready" ]; do
    if ! kill -0 "${pids[0]}" 2>/dev/null || [ "$(date +%s)" -ge "$deadline" ]; then
      for k in $(seq 2 "$guests"); do echo stop >"$stage/guest-$k/part.txt"; done
      return
    fi
    sleep 0.5
  done
  for k in $(seq 2 "$guests"); do
    cp "$stage/guest-1/part-$k.txt" "$stage/guest-$k/part.txt" 2>/dev/null ||
      echo stop >"$stage/guest-$k/part.txt"
  done
}
if [ "$guests" -gt 1 ]; then relay & fi

status=0
for k in $(seq 1 "$guests"); do
  code=0
  wait "${pids[$((k - 1))]}" || code=$?
  dir="$stage/guest-$k"
  echo "== 32-bit stage, guest $k of $guests"
  cat "$dir/output.log" 2>/dev/null
  cat "$dir/vm32.log"
  cp "$dir/console.log" "$artifacts/vm32-console-$k.log" 2>/dev/null
  if [ "$code" != 0 ]; then
    echo "== 32-bit stage: guest $k failed (exit code $code); its console: $artifacts/vm32-console-$k.log"
    status=1
  fi
done
touch "$stage/ended"
wait
for k in $(seq 1 "$guests"); do cat "$stage/guest-$k/browser.log"; done
if [ "$status" != 0 ]; then echo "== 32-bit stage failed"; fi
vek_took "32-bit stage, everything"
exit "$status"
