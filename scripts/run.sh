#!/usr/bin/env bash
# Runs the gauge as a pilot would, with the simulator stand-in flying a demo: both engines near
# 2100 rpm, engine 2 drifting up to 40 rpm either side of engine 1, and the stand-in away for 4 s
# after every 20 s up, so the lamp shows and the link comes back by itself.
#
# With a display (DISPLAY set) the gauge shows in a real window until you close it or press
# Ctrl+C. Without one it runs on a virtual display for VEK_RUN_SECONDS (default 40), saving
# screenshots and an animated GIF to a folder it prints.
#
# The gauge runs in ${VEK_HOME:-~/.vek}, where it keeps its Tarnivo.ini.
#
# With --win32 the 32-bit gauge and stand-in (the programs of the 32-bit release) run instead, as
# 32-bit code under 32-bit Wine in the test bed's guest (scripts/vm32.sh), always on its virtual
# display, saving screenshots and the GIF to build/run-win32-shots; the guest's Tarnivo.ini is
# kept in build/run-win32/home. The guest's image is built first where it is missing or out of
# date (scripts/vm32-image.sh: some minutes on a new machine).
#
# The gauge draws with Wine's command-stream thread off (the per-program Direct3D setting
# csmt = 0 in the run's prefix): with Wine's default that thread keeps a whole core busy.
# VEK_WINE_DIRECT3D=default runs it with Wine's default instead.
#
# Options:
#   --win32          run the 32-bit programs in the test bed's guest
#   --check          read the options, say nothing and end (the document test's check)
#   -h, --help       show this help and end
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# shellcheck source=options.sh
. "$root/scripts/options.sh"
win32=0 rest=()
for word in "$@"; do
  if [ "$word" = --win32 ]; then win32=1; else rest+=("$word"); fi
done
vek_common_options run "$root/scripts/run.sh" ${rest[@]+"${rest[@]}"}

# shellcheck source=build-env.sh
. scripts/build-env.sh
shots="$root/build/run-shots"
if [ "$win32" = 1 ]; then
  vek_setup
  vek_build --quiet win32 vek standin
  vek_build --quiet win32-tests gauge_probe
  bash scripts/vm32-image.sh --log-dir "$root/build/run-win32-image"
  # The guest's part is this script again, on the programs built here (VEK_RUN_IN_GUEST).
  job="$root/build/run-win32"
  mkdir -p "$job/home"
  {
    echo "export VEK_RUN_IN_GUEST=1 VEK_WINEARCH=win32 VEK_WINEPREFIX=/root/wine32"
    echo "export VEK_HOME=$(printf %q "$job/home") VEK_RUN_SECONDS=${VEK_RUN_SECONDS:-40}"
    echo "unset DISPLAY"
    printf 'exec bash %q\n' "$root/scripts/run.sh"
  } >"$job/job.sh"
  echo "run: the 32-bit gauge in the test bed's guest (its console: $job/console.log)"
  status=0
  bash scripts/vm32.sh --limit $((${VEK_RUN_SECONDS:-40} + 300)) "$root" "$job/job.sh" || status=$?
  cat "$job/output.log" 2>/dev/null
  exit "$status"
fi
if [ "${VEK_RUN_IN_GUEST:-0}" = 1 ]; then
  build="$root/build/win32-tests"
  programs="$root/build/win32"
  shots="$root/build/run-win32-shots"
else
  vek_setup
  vek_build --quiet win64 vek standin gauge_probe
  build="$root/build/win64"
  programs="$build"
fi
vek="$programs/app/vek.exe"
standin="$programs/tools/standin/standin.exe"
title="$(vek_gauge_title "$programs")"
probe="$build/tests/e2e/gauge_probe.exe"

home="${VEK_HOME:-$HOME/.vek}"
mkdir -p "$home"

# shellcheck source=wine-env.sh
. scripts/wine-env.sh
headless=1
if [ -n "${DISPLAY:-}" ]; then
  headless=0
  export VEK_USE_DISPLAY=1
fi

standin_pid=""
gauge_pid=""
# This also gives vek.exe its Direct3D setting in the prefix (vek_wine_direct3d).
vek_wine_up "$build" "${VEK_WINEPREFIX:-$root/build/run-prefix}"
# At the end, before the prefix stops (the exit actions run last first): the gauge is asked to
# close, then the stand-in ends.
stop_programs() {
  if [ -n "$gauge_pid" ] && kill -0 "$gauge_pid" 2>/dev/null; then
    # A close request, as the close box gives: the gauge writes its settings and ends.
    "$WINE" "$probe" close "$title" >/dev/null 2>&1 || true
    for _ in $(seq 1 50); do kill -0 "$gauge_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$gauge_pid" 2>/dev/null || true
  fi
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; fi
}
vek_on_exit stop_programs
echo "run: Wine prefix $WINEPREFIX, display $DISPLAY, Direct3D ${VEK_WINE_DIRECT3D:-light}"

# On the virtual display there is no window manager to keep the gauge above a window the
# stand-in maps again after each outage, so there the stand-in runs without its window.
standin_args=(--profile demo --outage-every 20 --outage-for 4)
if [ "$headless" = 1 ]; then standin_args+=(--hidden); fi
"$WINE" "$standin" "${standin_args[@]}" >/dev/null 2>&1 &
standin_pid=$!
(cd "$home" && exec "$WINE" "$vek") >/dev/null 2>&1 &
gauge_pid=$!
echo "run: gauge started in $home (Tarnivo.ini is kept there)"

if [ "$headless" = 0 ]; then
  echo "run: close the gauge or press Ctrl+C to end"
  wait "$gauge_pid" || true
  gauge_pid=""
  exit 0
fi

rm -rf "$shots"
mkdir -p "$shots/gif"
seconds="${VEK_RUN_SECONDS:-40}"
info="$("$WINE" "$probe" window "$title" 30000 2>/dev/null | tr -d '\r')"
x="$(sed -n 's/^client_x=//p' <<<"$info")"
y="$(sed -n 's/^client_y=//p' <<<"$info")"
if [ -z "$x" ]; then
  echo "run: the gauge window did not appear" >&2
  exit 1
fi
echo "run: no display: running ${seconds}s on a virtual display, screenshots in $shots"
# A capture can fail while a window is being destroyed (the stand-in's outages); try again.
shot() {
  local attempt
  for attempt in 1 2 3; do
    if xwd -root -silent -display "$DISPLAY" 2>/dev/null \
        | convert xwd:- -crop "110x110+$x+$y" +repage "$1" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  return 0
}
# A burst for the animation once the link is up, then a screenshot every two seconds.
sleep 3
for i in $(seq -w 1 40); do shot "$shots/gif/frame-$i.png"; sleep 0.05; done
convert -delay 8 -loop 0 "$shots"/gif/frame-*.png -scale 200% "$shots/vek.gif"
start=$SECONDS
n=0
while [ $((SECONDS - start)) -lt "$seconds" ] && kill -0 "$gauge_pid" 2>/dev/null; do
  n=$((n + 1))
  shot "$shots/shot-$(printf %03d "$n").png"
  sleep 2
done
echo "run: saved $n screenshots and $shots/vek.gif"
