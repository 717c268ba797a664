#!/usr/bin/env bash
# scripts/vm32-image.sh's rules for the cache, without building a real image: an mmdebstrap of
# the test's own on PATH records that a build began and fails it half-way, after writing part of
# a root. Checked:
#   - a build that fails says so, names its log and keeps it, leaves nothing of itself in the
#     cache and leaves the image that was there as it was;
#   - what a build cut short left beside the image (a whole-looking image with the right stamp,
#     but not moved into place) is never taken for the image: the next run builds again;
#   - while another build holds the image's lock, a run waits for it and finds the image that
#     build made, building nothing; a lock held past --wait fails the run, bounded.
# Needs no root: the build goes no further than the fake mmdebstrap.
set -uo pipefail
script="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/vm32-image.sh"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/vek-vm32-image-test.XXXXXX")"
holder=""
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

mkdir -p "$scratch/bin"
cat >"$scratch/bin/mmdebstrap" <<'EOF'
#!/bin/sh
# OPTIONS... SUITE ROOT SOURCES: the root is the last argument but one.
for word; do root="$before"; before="$word"; done
echo "mmdebstrap called" >>"$VEK_TEST_CALLS"
mkdir -p "$root/boot" "$root/etc"
echo half >"$root/boot/vmlinuz-half"
echo "fake mmdebstrap: stopping half-way"
exit 3
EOF
chmod 755 "$scratch/bin/mmdebstrap"
digest="$(sha256sum "$script" | cut -d' ' -f1)"

# run_build DEPS [OPTION...]: runs the image's build on DEPS with the fake mmdebstrap; its
# output in $scratch/out, its exit code in $code.
run_build() {
  local deps="$1"
  shift
  : >"$scratch/calls"
  code=0
  PATH="$scratch/bin:$PATH" VEK_DEPS_DIR="$deps" VEK_TEST_CALLS="$scratch/calls" \
    timeout 60 bash "$script" "$@" >"$scratch/out" 2>&1 || code=$?
}
# image DIR STAMP: a folder that looks like a whole image with that stamp.
image() {
  mkdir -p "$1"
  for file in disk.img vmlinuz initrd.img; do echo "$1" >"$1/$file"; done
  echo "$2" >"$1/stamp"
}

# A failed build, with an older image in the cache.
deps="$scratch/failed"
image "$deps/vm32" "an older digest"
before="$(cd "$deps/vm32" && sha256sum disk.img vmlinuz initrd.img stamp)"
run_build "$deps" --log-dir "$deps/logs"
[ "$code" != 0 ] || fail "a build whose mmdebstrap failed ended with 0"
grep -q "making the guest's root failed (exit code 3)" "$scratch/out" || fail "the failure was not named: $(cat "$scratch/out")"
grep -q "$deps/logs/mmdebstrap.log" "$scratch/out" || fail "the failure did not name its log"
grep -q "stopping half-way" "$deps/logs/mmdebstrap.log" 2>/dev/null || fail "the step's log was not kept"
[ ! -e "$deps/vm32.new" ] || fail "the half-built folder was left in the cache: $(ls "$deps/vm32.new")"
[ "$(cd "$deps/vm32" && sha256sum disk.img vmlinuz initrd.img stamp)" = "$before" ] ||
  fail "the image that was there before was changed by a build that failed"

# What a build cut short left beside the image is not the image.
deps="$scratch/leftover"
image "$deps/vm32.new" "$digest"
run_build "$deps"
grep -q "mmdebstrap called" "$scratch/calls" || fail "a leftover build folder was taken for the image"
[ ! -e "$deps/vm32" ] || fail "a build that failed left an image in place"
[ ! -e "$deps/vm32.new" ] || fail "the leftover build folder is still there"
grep -q "stopping half-way" "$deps/vm32.logs/mmdebstrap.log" 2>/dev/null ||
  fail "without --log-dir the logs were not kept in the cache's vm32.logs"

# Another build holds the lock, then puts its image in place and lets go: the run waits and finds
# it. The holder takes the lock before the run starts (the ready file says so).
deps="$scratch/locked"
mkdir -p "$deps"
(
  exec 7>>"$deps/.vm32.lock"
  flock 7
  touch "$scratch/holding"
  sleep 2
  image "$deps/vm32" "$digest"
) &
holder=$!
for _ in $(seq 1 100); do [ -f "$scratch/holding" ] && break; sleep 0.1; done
run_build "$deps" --wait 30
wait "$holder"
holder=""
[ "$code" = 0 ] || fail "the run that waited for the other build ended with $code: $(cat "$scratch/out")"
grep -q "waiting for it" "$scratch/out" || fail "the run did not say that it waited for the other build"
grep -q "built meanwhile" "$scratch/out" || fail "the run did not find the other build's image"
[ ! -s "$scratch/calls" ] || fail "the run built the image again beside the other build"

# A lock held past --wait fails the run, which builds nothing.
deps="$scratch/stuck"
mkdir -p "$deps"
rm -f "$scratch/holding"
(
  exec 7>>"$deps/.vm32.lock"
  flock 7
  touch "$scratch/holding"
  exec sleep 60
) &
holder=$!
for _ in $(seq 1 100); do [ -f "$scratch/holding" ] && break; sleep 0.1; done
run_build "$deps" --wait 1
[ "$code" != 0 ] && [ "$code" != 124 ] || fail "a run whose lock stayed held ended with $code (124: it did not end)"
grep -q "still held" "$scratch/out" || fail "the run did not say that the lock stayed held: $(cat "$scratch/out")"
[ ! -s "$scratch/calls" ] || fail "the run built the image while another build held the lock"

if [ "$failures" != 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "vm32-image's cache rules hold"
