#!/usr/bin/env bash
# Runs inside the 32-bit test bed's guest (scripts/vm32.sh boots it; scripts/test-win32.sh
# writes the job that calls this): brings up 32-bit Wine in the prefix the guest image holds and
# a virtual display, and runs the win32-tests build's tests with ctest, the options given going
# to ctest. Not for the host: its kernel cannot run 32-bit code.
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
ctest --preset win32-tests "$@"
