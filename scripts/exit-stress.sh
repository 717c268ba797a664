#!/usr/bin/env bash
# exit-stress.sh [COUNT] [PROGRAM]: starts the gauge under Wine with the stand-in serving and
# closes it as soon as its window shows, COUNT times (300 unless given), then prints how many
# exits were 0 and which were not. PROGRAM defaults to the win64 build's vek.exe. Not part of
# the test command (which runs a short form of it); takes some minutes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh >/dev/null
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target vek standin gauge_probe >/dev/null
export VEK_BUILD="$root/build/win64"
exec bash scripts/with-wine.sh "$VEK_BUILD" python3 tests/e2e/exit_stress.py "${1:-300}" ${2:+"$2"}
