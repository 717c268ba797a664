#!/usr/bin/env bash
# Boots the 32-bit Windows test bed's guest (scripts/vm32-image.sh builds it), runs one job in it
# and powers it off. The host folder SHARE is shared with the guest (9p) at the same path, so the
# build's paths mean the same inside; JOB, a bash script in SHARE, runs there as root with
# JOB's folder as its working folder. The guest caches what it reads of SHARE (the host must not
# change it meanwhile) and writes back at the end; JOB's folder is shared apart, uncached, so
# what either side writes there the other sees at once.
# The guest's disk is a snapshot: nothing a job does to it stays.
#
# Every wait is bounded: a guest that is not up within VEK_VM_BOOT_SECONDS (default 300) of its
# start, or a job that runs past --limit, fails the run. The serial console's log (the kernel,
# the guest's init, the job's output) is kept in JOB's folder as console.log; the job's own
# output is also in output.log there. Exits with the job's exit code, or 1 if it did not end.
#
# qemu runs under software emulation (TCG), the mode that works on these machines;
# VEK_VM_ACCEL=kvm uses KVM instead, where a machine has real hardware virtualization.
#
#   bash scripts/vm32.sh build/win32-stage build/win32-stage/job.sh
#
# Arguments and options:
#   SHARE              the host folder the guest sees, at the same path
#   JOB                the bash script to run in the guest (inside SHARE)
#   --limit S          end the job after S seconds (default 600)
#   --forward H:G      forward the host's 127.0.0.1:H to the guest's port G (repeatable)
#   --writable         write to the image itself instead of a snapshot (the image's build)
#   --check            read the options, say nothing and end (the document test's check)
#   -h, --help         show this help and end
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=options.sh
. "$here/options.sh"

check=0 limit=600 writable=0 forwards=() positional=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) vek_script_help "${BASH_SOURCE[0]}"; exit 0 ;;
    --check) check=1 ;;
    --limit)
      limit="${2:-}"
      shift ;;
    --forward)
      forwards+=("${2:-}")
      shift ;;
    --writable) writable=1 ;;
    -*) echo "vm32: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) positional+=("$1") ;;
  esac
  shift
done
if [ "${#positional[@]}" != 2 ]; then
  echo "vm32: needs SHARE and JOB (see --help)" >&2
  exit 2
fi
if ! [[ "$limit" =~ ^[1-9][0-9]*$ ]]; then
  echo "vm32: --limit takes a whole number of seconds" >&2
  exit 2
fi
for forward in "${forwards[@]}"; do
  if ! [[ "$forward" =~ ^[1-9][0-9]*:[1-9][0-9]*$ ]]; then
    echo "vm32: --forward takes HOSTPORT:GUESTPORT, not '$forward'" >&2
    exit 2
  fi
done
if [ "$check" = 1 ]; then exit 0; fi

share="$(cd "${positional[0]}" && pwd)" || exit 2
job="$(cd "$(dirname "${positional[1]}")" && pwd)/$(basename "${positional[1]}")" || exit 2
case "$job" in
  "$share"/*) ;;
  *) echo "vm32: the job $job is not inside the shared folder $share" >&2; exit 2 ;;
esac
# The kernel's command line is split at spaces.
case "$share$job" in
  *[[:space:]]*) echo "vm32: the shared folder and the job's path may not hold spaces" >&2; exit 2 ;;
esac
# shellcheck source=build-env.sh
. "$here/build-env.sh"
image="${VEK_VM32_IMAGE:-$VEK_DEPS_DIR/vm32}"
for file in disk.img vmlinuz initrd.img; do
  if [ ! -f "$image/$file" ]; then
    echo "vm32: no guest image in $image (bash scripts/vm32-image.sh builds it)" >&2
    exit 1
  fi
done

jobdir="$(dirname "$job")"
console="$jobdir/console.log"
rm -f "$jobdir/guest-up" "$jobdir/exit-code" "$jobdir/output.log" "$console"

case "${VEK_VM_ACCEL:-tcg}" in
  # qemu's default processor: with -cpu max, 32-bit programs in the guest fault at their first
  # return from an interrupt handler of Wine's (a kernel oops in user mode, seen here).
  tcg) accel=(-accel tcg,thread=multi) ;;
  kvm) accel=(-accel kvm -cpu host) ;;
  *) echo "vm32: VEK_VM_ACCEL is tcg or kvm, not '$VEK_VM_ACCEL'" >&2; exit 2 ;;
esac
# User networking with nothing reachable from the guest: only the forwarded ports lead in.
nic="user,model=virtio-net-pci,restrict=on"
for forward in "${forwards[@]}"; do
  nic+=",hostfwd=tcp:127.0.0.1:${forward%%:*}-10.0.2.15:${forward##*:}"
done
snapshot=(-snapshot)
if [ "$writable" = 1 ]; then snapshot=(); fi

boot_seconds="${VEK_VM_BOOT_SECONDS:-300}"
begun=$(date +%s)
qemu-system-x86_64 "${accel[@]}" -m "${VEK_VM_MEMORY:-3G}" -smp 2 \
  -display none -monitor none -serial "file:$console" -no-reboot \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 init=/sbin/vek-init quiet vek.share=$share vek.job=$job vek.limit=$limit" \
  -drive "file=$image/disk.img,if=virtio,format=raw" "${snapshot[@]}" \
  -virtfs "local,path=$share,mount_tag=share,security_model=none" \
  -virtfs "local,path=$jobdir,mount_tag=live,security_model=none" \
  -nic "$nic" </dev/null >"$jobdir/qemu.log" 2>&1 &
qemu=$!
stop_qemu() {
  if kill -0 "$qemu" 2>/dev/null; then
    kill "$qemu" 2>/dev/null
    wait "$qemu" 2>/dev/null
  fi
}
vek_on_exit stop_qemu

# Up: the guest's init writes guest-up into the job's folder before it starts the job.
while [ ! -f "$jobdir/guest-up" ]; do
  if ! kill -0 "$qemu" 2>/dev/null; then
    echo "vm32: qemu ended before the guest came up; qemu said: $(head -c 2000 "$jobdir/qemu.log")" >&2
    echo "vm32: the console's log: $console" >&2
    exit 1
  fi
  if [ $(($(date +%s) - begun)) -ge "$boot_seconds" ]; then
    echo "vm32: the guest did not come up within $boot_seconds s; the console's log: $console" >&2
    tail -20 "$console" >&2
    exit 1
  fi
  sleep 0.5
done
echo "vm32: the guest came up after $(($(date +%s) - begun)) s"

# The guest ends the job itself at the limit and powers off; the host gives it a minute more.
deadline=$((begun + boot_seconds + limit + 60))
while kill -0 "$qemu" 2>/dev/null; do
  if [ "$(date +%s)" -ge "$deadline" ]; then
    echo "vm32: the guest did not end within $limit s of its job's start; the console's log: $console" >&2
    exit 1
  fi
  sleep 0.5
done
wait "$qemu"
if [ ! -f "$jobdir/exit-code" ]; then
  echo "vm32: the guest ended without its job's exit code; the console's log: $console" >&2
  tail -20 "$console" >&2
  exit 1
fi
code="$(cat "$jobdir/exit-code")"
echo "vm32: the job ended with $code; the guest ran $(($(date +%s) - begun)) s"
exit "$code"
