#!/usr/bin/env bash
# Builds the gauge. Running it with a simulator stand-in comes with the gauge itself.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake --preset win64 >/dev/null
cmake --build --preset win64
echo "run: the gauge program is not built yet; the build tree is ready in build/win64"
