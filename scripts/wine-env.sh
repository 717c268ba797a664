# Sourced by the scripts: a Wine prefix of the project's own and a virtual X display.
#   vek_wine_up [--reuse] BUILD_DIR [PREFIX]
#                              what a script calls: vek_wine_start, with vek_wine_stop arranged
#                              for the script's exit (vek_on_exit). PREFIX is the prefix's folder
#                              (by default VEK_WINEPREFIX, or BUILD_DIR/wine-prefix). With
#                              --reuse, a prefix and a display that are up already (WINE and
#                              DISPLAY set: inside the test command) serve, and nothing starts.
#   vek_wine_start BUILD_DIR   sets WINEPREFIX, WINE, DISPLAY (a fresh Xvfb unless VEK_USE_DISPLAY=1
#                              and DISPLAY is set), boots the prefix if it is new, and gives the
#                              project's drawing programs the Direct3D setting VEK_WINE_DIRECT3D
#                              names (light unless it says default; see vek_wine_direct3d).
#   vek_wine_stop              stops what vek_wine_start started: the Xvfb by its pid and the
#                              prefix's own wineserver. Nothing else is touched.
#   vek_wine_new_server        stops the prefix's wineserver, with every program still running
#                              in the prefix, and starts it again (persistent, as vek_wine_start
#                              does); the registry is written out by the one stopping.
#   vek_wine_direct3d light|default PROGRAM...
#                              sets or removes one program's Direct3D setting in the prefix.
# shellcheck source=options.sh
. "$(dirname "${BASH_SOURCE[0]}")/options.sh"
# VEK_WINEARCH=win32 takes 32-bit Wine (the 32-bit test bed's guest has it; the host's kernel
# cannot run 32-bit code) and a 32-bit prefix.
VEK_WINEARCH="${VEK_WINEARCH:-win64}"
if [ "$VEK_WINEARCH" = win32 ]; then
  VEK_WINE_LOADER=/usr/bin/wine  # Debian's, which takes the 32-bit loader: the user guide's wine
  VEK_WINESERVER=/usr/lib/wine/wineserver32
else
  # Debian's wine64 with the address layout fixed: see the script for why.
  VEK_WINE_LOADER="$(cd "$(dirname "${BASH_SOURCE[0]}")/../cmake" && pwd)/wine64-fixed-layout.sh"
  VEK_WINESERVER=/usr/lib/wine/wineserver64
fi
[ -x "$VEK_WINESERVER" ] || VEK_WINESERVER=/usr/lib/wine/wineserver
# The project's programs that draw with Direct3D 9 (their file names, which Wine's per-program
# settings go by).
VEK_DRAWING_PROGRAMS=(vek.exe vek_traced.exe bench_floor.exe display_win_test.exe)

vek_wine_up() {
  if [ "${1:-}" = --reuse ]; then
    shift
    if [ -n "${WINE:-}" ] && [ -n "${DISPLAY:-}" ]; then return 0; fi
  fi
  if [ $# -gt 1 ]; then export VEK_WINEPREFIX="$2"; fi
  # Arranged first: a start that fails half-way stops what it started.
  vek_on_exit vek_wine_stop
  vek_wine_start "$1"
}

vek_wine_start() {
  local build_dir
  build_dir="$(mkdir -p "$1" && cd "$1" && pwd)" || return 1
  # Wine takes only an absolute prefix path.
  export WINEPREFIX="${VEK_WINEPREFIX:-$build_dir/wine-prefix}"
  export WINEDEBUG="${WINEDEBUG:--all}"
  export WINEARCH="$VEK_WINEARCH"
  export WINE="$VEK_WINE_LOADER"
  export VEK_WINESERVER
  VEK_XVFB_PID=""
  if [ "${VEK_USE_DISPLAY:-0}" = 1 ] && [ -n "${DISPLAY:-}" ]; then
    :
  else
    local dfile
    dfile="$(mktemp)"
    # Let Xvfb pick a free display number so runs never collide.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dfile" >/dev/null 2>&1 &
    VEK_XVFB_PID=$!
    local i
    for i in $(seq 1 100); do
      [ -s "$dfile" ] && break
      sleep 0.1
    done
    if [ ! -s "$dfile" ]; then
      echo "wine-env: Xvfb did not start" >&2
      rm -f "$dfile"
      return 1
    fi
    export DISPLAY=":$(tr -d '\n' <"$dfile")"
    rm -f "$dfile"
  fi
  export VEK_XVFB_PID
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    # The first boot would offer to download Wine's .NET and HTML engines; there is no network.
    local boot
    boot="$(mktemp)"
    WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=err+all "$WINE" wineboot -i >"$boot" 2>&1 || true
    "$VEK_WINESERVER" -w || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "wine-env: the new prefix $WINEPREFIX did not boot; Wine said:" >&2
      head -c 4000 "$boot" >&2
      rm -f "$boot"
      return 1
    fi
    rm -f "$boot"
  fi
  # Keep the prefix's server up for the whole session, so global atoms and window classes of
  # earlier processes are observable by later ones and start-up is not paid per program.
  "$VEK_WINESERVER" -p >/dev/null 2>&1 || true
  vek_wine_direct3d "${VEK_WINE_DIRECT3D:-light}" "${VEK_DRAWING_PROGRAMS[@]}"
}

# Wine's Direct3D hands each frame to a command-stream thread that spins while it waits for
# the next one, so a program presenting a hundred frames a second keeps a whole core busy.
# "light" sets the per-program key HKCU\Software\Wine\AppDefaults\PROGRAM\Direct3D, value
# csmt = 0 (DWORD): Direct3D then renders on the thread that calls it, the same picture for a
# fraction of the CPU. "default" removes the key again, leaving Wine's own setting.
vek_wine_direct3d() {
  local mode="$1" program
  shift
  case "$mode" in
    light | default) ;;
    *) echo "wine-env: Direct3D setting '$mode' is neither light nor default" >&2; return 1 ;;
  esac
  # One registry import for all of them: each Wine process started costs a second or more
  # on a busy machine.
  local file
  file="$(mktemp --suffix=.reg)"
  {
    printf 'Windows Registry Editor Version 5.00\r\n'
    for program in "$@"; do
      if [ "$mode" = light ]; then
        printf '\r\n[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\%s\\Direct3D]\r\n"csmt"=dword:00000000\r\n' "$program"
      else
        printf '\r\n[-HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\%s\\Direct3D]\r\n' "$program"
      fi
    done
  } >"$file"
  local status=0 said
  said="$(mktemp)"
  # Wine names a Linux path through its Z: drive.
  WINEDEBUG=err+all "$WINE" reg import "Z:${file//\//\\}" >"$said" 2>&1 </dev/null || status=$?
  rm -f "$file"
  if [ "$status" != 0 ]; then
    echo "wine-env: could not import the Direct3D setting into $WINEPREFIX (exit code $status):" >&2
    head -c 4000 "$said" >&2
    rm -f "$said"
    return 1
  fi
  rm -f "$said"
}

vek_wine_new_server() {
  "$VEK_WINESERVER" -k >/dev/null 2>&1 || true
  # -w returns once the server has gone (bounded: a server that does not go fails the start).
  timeout 30 "$VEK_WINESERVER" -w || { echo "wine-env: the prefix's wineserver did not stop" >&2; return 1; }
  "$VEK_WINESERVER" -p >/dev/null 2>&1 || true
}

vek_wine_stop() {
  if [ -n "${WINEPREFIX:-}" ]; then
    "$VEK_WINESERVER" -k >/dev/null 2>&1 || true
  fi
  if [ -n "${VEK_XVFB_PID:-}" ]; then
    kill "$VEK_XVFB_PID" 2>/dev/null || true
    wait "$VEK_XVFB_PID" 2>/dev/null || true
    VEK_XVFB_PID=""
  fi
}
