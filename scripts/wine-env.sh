# Sourced by the scripts: a Wine prefix of the project's own and a virtual X display.
#   vek_wine_start BUILD_DIR   sets WINEPREFIX, WINE, DISPLAY (a fresh Xvfb unless VEK_USE_DISPLAY=1
#                              and DISPLAY is set) and boots the prefix if it is new.
#   vek_wine_stop              stops what vek_wine_start started: the Xvfb by its pid and the
#                              prefix's own wineserver. Nothing else is touched.
VEK_WINE_LOADER=/usr/lib/wine/wine64
VEK_WINESERVER=/usr/lib/wine/wineserver64
[ -x "$VEK_WINESERVER" ] || VEK_WINESERVER=/usr/lib/wine/wineserver

vek_wine_start() {
  local build_dir
  build_dir="$(mkdir -p "$1" && cd "$1" && pwd)" || return 1
  # Wine takes only an absolute prefix path.
  export WINEPREFIX="${VEK_WINEPREFIX:-$build_dir/wine-prefix}"
  export WINEDEBUG="${WINEDEBUG:--all}"
  export WINEARCH=win64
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
    WINEDLLOVERRIDES="mscoree,mshtml=" "$WINE" wineboot -i >/dev/null 2>&1 || true
    "$VEK_WINESERVER" -w || true
  fi
  # Keep the prefix's server up for the whole session, so global atoms and window classes of
  # earlier processes are observable by later ones and start-up is not paid per program.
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
