# Sourced by the scripts that build (not run on its own): the opening steps every one of them
# takes, and what they read back from a build.
#   VEK_ROOT                 the checkout's top folder (exported)
#   VEK_DEPS_DIR             the dependency folder scripts/setup.sh fills: as set, or the default
#                            that cmake/DepsDir.cmake holds (exported, for the builds, the Python
#                            scripts and the tests)
#   vek_setup [--quiet]      runs scripts/setup.sh, once in a run: a script that another one
#                            started (VEK_SETUP_DONE set) skips it; --quiet keeps its report back
#   vek_build [--quiet] PRESET [TARGET...]
#                            configures PRESET and builds it whole, or the targets named, under
#                            the preset's lock (build/.lock-PRESET), so that two builds never
#                            write into one folder at once: a second waits for the first.
#                            Prints "== build PRESET (TARGETS)"; --quiet prints nothing but errors
#   vek_low_priority         sets VEK_LOW_PRIORITY to the command prefix of the side work's
#                            priority: the idle scheduling class (SCHED_IDLE), or nice 19 where
#                            that is refused (then it returns 1, for the caller to say so)
#   vek_took NAME            prints "(NAME: N s since the start)", the start being the first
#                            script's (VEK_STARTED, exported)
#   vek_version BUILD_DIR    prints the version the build was made with (from its generated
#                            version.h: CMakeLists.txt's project VERSION)
#   vek_gauge_title BUILD_DIR
#                            prints the gauge's window title in that build ("Vek" and the version)
VEK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export VEK_ROOT
if [ -z "${VEK_DEPS_DIR:-}" ]; then
  VEK_DEPS_DIR="$(sed -n 's/^set(VEK_DEPS_DIR_DEFAULT \(.*\))$/\1/p' "$VEK_ROOT/cmake/DepsDir.cmake")"
  if [ -z "$VEK_DEPS_DIR" ]; then
    echo "build-env: no VEK_DEPS_DIR_DEFAULT in $VEK_ROOT/cmake/DepsDir.cmake" >&2
    return 1
  fi
fi
export VEK_DEPS_DIR
export VEK_STARTED="${VEK_STARTED:-$(date +%s)}"

vek_setup() {
  if [ "${VEK_SETUP_DONE:-0}" = 1 ]; then return 0; fi
  if [ "${1:-}" = --quiet ]; then
    bash "$VEK_ROOT/scripts/setup.sh" >/dev/null
  else
    bash "$VEK_ROOT/scripts/setup.sh"
  fi
  export VEK_SETUP_DONE=1
}

vek_build() {
  local quiet=0 preset
  if [ "${1:-}" = --quiet ]; then quiet=1; shift; fi
  preset="$1"
  shift
  if [ "$quiet" = 0 ]; then echo "== build $preset${*:+ ($*)}"; fi
  mkdir -p "$VEK_ROOT/build"
  (
    cd "$VEK_ROOT"
    flock 8
    cmake --preset "$preset" >/dev/null
    if [ "$quiet" = 1 ]; then
      cmake --build --preset "$preset" ${1:+--target "$@"} >/dev/null
    else
      cmake --build --preset "$preset" ${1:+--target "$@"}
    fi
  ) 8>>"$VEK_ROOT/build/.lock-$preset"
}

vek_low_priority() {
  VEK_LOW_PRIORITY=(chrt --idle 0)
  if chrt --idle 0 true 2>/dev/null; then return 0; fi
  VEK_LOW_PRIORITY=(nice -n 19)
  return 1
}

vek_took() {
  echo "   ($1: $(($(date +%s) - VEK_STARTED)) s since the start)"
}

vek_version() {
  local header="$1/generated/version/version.h" found
  found="$(sed -n 's/^#define VEK_VERSION_TEXT "\(.*\)"$/\1/p' "$header" 2>/dev/null)"
  if [ -z "$found" ]; then
    echo "build-env: no version in $header: build first" >&2
    return 1
  fi
  echo "$found"
}

vek_gauge_title() {
  local version
  version="$(vek_version "$1")" || return 1
  echo "Vek$version"
}
