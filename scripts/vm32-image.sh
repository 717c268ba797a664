#!/usr/bin/env bash
# Builds the guest of the 32-bit Windows test bed into VEK_DEPS_DIR/vm32 (default
# /var/cache/vek-deps/vm32), from Debian's packages alone: a root made by mmdebstrap, Debian's
# kernel and initramfs, 32-bit Wine with the i386 Mesa libraries (without them Wine's 32-bit
# Direct3D 9 cannot start), Xvfb and the screenshot tools, and Python and ctest for the tests
# that run inside. The image's two 32-bit Wine prefixes are made by booting it once (one by
# wineboot, the other a copy of it), so a test run does not pay for their first boot.
#
# The 32-bit stage of the test command (scripts/test-win32.sh) and `bash scripts/run.sh --win32`
# call it before they boot the guest, and `bash scripts/setup.sh --vm32-image` does on request;
# the packages it needs come from setup. The image is built again only when this script changes
# (its package list is in it): the folder keeps the script's digest in its stamp file. When the
# image is up to date it ends at once, saying nothing.
#
# One build at a time writes the image: a second waits for the first (at most --wait seconds),
# then finds the image the first made. A build is made in a folder of its own beside the image
# and moved into place only once it is whole, so a build that failed or was cut short never
# leaves anything that is taken for the image; the next run builds it again. Every step is
# bounded in time. The steps' logs (mmdebstrap's, the disk's, the guest's console and output of
# the boot that makes the prefixes) are kept in the log folder, whose path a failure prints.
# The image is never committed; scripts/vm32.sh boots it.
#
# Options:
#   --log-dir DIR    keep the build's logs in DIR (default VEK_DEPS_DIR/vm32.logs); a build
#                    replaces the ones an earlier build left there
#   --wait S         wait at most S seconds for another build of the image (default 1800)
#   --check          read the options, say nothing and end (the document test's check)
#   -h, --help       show this help and end
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=options.sh
. "$here/options.sh"
check=0 log_dir="" wait_seconds=1800
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) vek_script_help "${BASH_SOURCE[0]}"; exit 0 ;;
    --check) check=1 ;;
    --log-dir)
      log_dir="${2:-}"
      [ -n "$log_dir" ] || { echo "vm32-image: --log-dir needs a folder" >&2; exit 2; }
      shift ;;
    --wait)
      wait_seconds="${2:-}"
      shift ;;
    *) echo "vm32-image: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if ! [[ "$wait_seconds" =~ ^[0-9]+$ ]]; then
  echo "vm32-image: --wait takes a whole number of seconds" >&2
  exit 2
fi
if [ "$check" = 1 ]; then exit 0; fi

# shellcheck source=build-env.sh
. "$here/build-env.sh"
DEPS_DIR="$VEK_DEPS_DIR"
IMAGE_DIR="$DEPS_DIR/vm32"
SUITE=bookworm
DISK_SIZE=6G
# The bound of the step that downloads and installs the packages, and of the disk's making.
STEP_SECONDS=900

# The guest's packages besides Debian's smallest system (mmdebstrap's minbase): an init and
# the tools the guest's own init uses, the kernel, 32-bit Wine as the user guide has a Linux
# pilot install it (the three i386 Mesa ones give it the OpenGL its Direct3D 9 draws with; the
# 64-bit ones serve only 64-bit programs), and what the tests use.
GUEST_PACKAGES=(
  systemd-sysv udev kmod procps iproute2 linux-image-amd64 initramfs-tools
  wine wine32 libwine:i386 fonts-wine libgl1:i386 libglx-mesa0:i386 libgl1-mesa-dri:i386
  xvfb x11-apps x11-utils xdotool imagemagick
  python3 cmake
)

stamp="$(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)"
image_ready() {
  [ -f "$IMAGE_DIR/stamp" ] && [ "$(cat "$IMAGE_DIR/stamp")" = "$stamp" ] &&
    [ -f "$IMAGE_DIR/disk.img" ] && [ -f "$IMAGE_DIR/vmlinuz" ] && [ -f "$IMAGE_DIR/initrd.img" ]
}
if image_ready; then exit 0; fi

mkdir -p "$DEPS_DIR"
exec 7>>"$DEPS_DIR/.vm32.lock"
if ! flock -n 7; then
  echo "vm32-image: another build of the image is under way in $DEPS_DIR; waiting for it (at most $wait_seconds s)"
  if ! flock -w "$wait_seconds" 7; then
    echo "vm32-image: the other build still held $DEPS_DIR/.vm32.lock after $wait_seconds s" >&2
    exit 1
  fi
fi
if image_ready; then
  echo "vm32-image: the image in $IMAGE_DIR was built meanwhile by another run"
  exit 0
fi

started=$(date +%s)
work="$DEPS_DIR/vm32.new"
old="$DEPS_DIR/vm32.old"
root="$work/root"
logs="${log_dir:-$DEPS_DIR/vm32.logs}"
echo "vm32-image: building the 32-bit test bed's guest in $IMAGE_DIR (a few minutes; logs in $logs)"

# unmount_inside DIR: unmounts, deepest first, whatever is mounted inside DIR (the chroot's
# /proc, /sys and /dev, also when a build was killed before it could unmount them).
unmount_inside() {
  local point
  awk -v top="$1/" 'index($5, top) == 1 {print $5}' /proc/self/mountinfo | sort -r |
    while read -r point; do umount -l "$point" 2>/dev/null || true; done
}
# discard DIR: removes a build's folder. What is still mounted inside is unmounted first, and
# the removal never leaves the folder's own file system: a host's /dev bound into a root that was
# left behind is not removed with it.
discard() {
  unmount_inside "$1"
  rm -rf --one-file-system "$1"
}
finished=0 step_pid=""
# stop_step: ends the step under way, if any, and waits for it. timeout runs a step in a process
# group of its own, which a signal to this script's group would not reach; a step that is sent
# TERM ends within ten seconds (timeout's -k).
stop_step() {
  if [ -n "$step_pid" ]; then
    kill -TERM -- "-$step_pid" 2>/dev/null
    wait "$step_pid" 2>/dev/null
    step_pid=""
  fi
}
# A build that did not finish leaves its logs and nothing else. A second TERM (a run cut short
# signals the whole of its process group, and the stage this build too) must not cut the
# clean-up short: a half-built folder left behind would cost its disk until the next build.
vek_on_exit '[ "$finished" = 1 ] || { trap "" TERM INT; stop_step; discard "$work"; echo "vm32-image: no image was made; the build'"'"'s logs: $logs" >&2; }'
discard "$work"
discard "$old"
# Only the logs a build writes are replaced: the folder may be one of the caller's.
rm -rf "$logs/prefixes"
rm -f "$logs/mmdebstrap.log" "$logs/mke2fs.log"
mkdir -p "$work" "$logs"

# step NAME LOG COMMAND...: runs COMMAND, its output in LOG, for at most STEP_SECONDS; on failure
# says so with the end of LOG and fails the build. It waits in the background for the step, so
# that a TERM or an interrupt ends the build at once (a shell defers its traps until a command
# in the foreground has ended).
step() {
  local name="$1" log="$2" code=0
  shift 2
  timeout -k 10 "$STEP_SECONDS" "$@" >"$log" 2>&1 &
  step_pid=$!
  wait "$step_pid" || code=$?
  step_pid=""
  if [ "$code" != 0 ]; then
    if [ "$code" = 124 ] || [ "$code" = 137 ]; then
      echo "vm32-image: $name took more than $STEP_SECONDS s; the end of its log ($log):" >&2
    else
      echo "vm32-image: $name failed (exit code $code); the end of its log ($log):" >&2
    fi
    tail -20 "$log" >&2
    exit 1
  fi
}

# The root in one pass of apt, both architectures at once (debootstrap and then apt in the
# root took half as long again), from the host's binary apt sources (the deb-src entry setup
# adds is not needed inside), which the guest keeps.
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  sources=/etc/apt/sources.list.d/debian.sources
else
  sources="$work/sources.list"
  grep '^deb ' /etc/apt/sources.list >"$sources"
fi
step "making the guest's root" "$logs/mmdebstrap.log" mmdebstrap --mode=root --variant=minbase \
  --architectures=amd64,i386 --include="$(IFS=,; echo "${GUEST_PACKAGES[*]}")" \
  "$SUITE" "$root" "$sources"
unmount_inside "$root"

# The guest's init: mounts what the programs need, the host's shared folder at the path it has
# on the host (so the build's paths mean the same inside), brings up the network qemu gives,
# runs the job the kernel's command line names, and powers off. Everything it says goes to the
# serial console, which the host keeps in a file.
cat >"$root/sbin/vek-init" <<'EOF'
#!/bin/bash
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
exec >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
hostname vek32
share="" job="" limit=600
for arg in $(cat /proc/cmdline); do
  case "$arg" in
    vek.share=*) share="${arg#vek.share=}" ;;
    vek.job=*) job="${arg#vek.job=}" ;;
    vek.limit=*) limit="${arg#vek.limit=}" ;;
  esac
done
off() { sync; echo o >/proc/sysrq-trigger; sleep 60; }
modprobe 9pnet_virtio && modprobe 9p || { echo "vek-init: no 9p modules"; off; }
mkdir -p "$share"
# cache=loose: Wine maps the programs' files into memory, and without the page cache (cache=none
# or mmap) a program mapped from the share read zeros where its code is and faulted at its first
# instruction (seen here). Loose caching assumes that the host changes nothing meanwhile, which
# holds for the build; the job's own folder, where both sides write while the job runs, is
# shared apart without a cache, over the first.
jobdir="$(dirname "$job")"
if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288,cache=loose share "$share" ||
   ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288 live "$jobdir"; then
  echo "vek-init: could not mount the shared folders $share and $jobdir"
  off
fi
ip link set lo up
# qemu's user network: the guest is 10.0.2.15 (the initramfs's udev names the card, ens3 here).
modprobe virtio_net 2>/dev/null
nic="$(ls /sys/class/net | grep -vx lo | head -1)"
if [ -n "$nic" ]; then
  ip link set "$nic" up
  ip addr add 10.0.2.15/24 dev "$nic"
  ip route add default via 10.0.2.2
fi
echo "vek-init: up after $(cut -d' ' -f1 /proc/uptime) s; running $job (at most $limit s)"
date +%s >"$jobdir/guest-up"
cd "$jobdir"
timeout -k 10 "$limit" bash "$job" </dev/null 2>&1 | tee "$jobdir/output.log"
code="${PIPESTATUS[0]}"
if [ "$code" = 124 ] || [ "$code" = 137 ]; then echo "vek-init: the job took more than $limit s"; fi
echo "$code" >"$jobdir/exit-code"
echo "vek-init: the job ended with $code after $(cut -d' ' -f1 /proc/uptime) s"
umount "$jobdir" "$share"
off
EOF
chmod 755 "$root/sbin/vek-init"

# The kernel and initramfs boot from outside the disk.
cp "$(ls "$root"/boot/vmlinuz-* | sort -V | tail -1)" "$work/vmlinuz"
cp "$(ls "$root"/boot/initrd.img-* | sort -V | tail -1)" "$work/initrd.img"
step "making the disk" "$logs/mke2fs.log" mke2fs -q -F -t ext4 -L vek32 -d "$root" "$work/disk.img" "$DISK_SIZE"
du -sh "$root" | cut -f1 >"$work/root-size"
rm -rf --one-file-system "$root"

# The two Wine prefixes, made in the guest itself: the test bed's own, and a second one for the
# "simulator PC" of the mirror's tests, a copy of the first made once its server has ended (a
# second wineboot would cost as long again under emulation, for the same files).
jobdir="$logs/prefixes"
mkdir -p "$jobdir"
cat >"$jobdir/job.sh" <<'EOF'
set -u
prefix=/root/wine32
# As the user guide makes a prefix; Wine's .NET and HTML engines, which it would offer to
# download, are left out (the guest has no network to the outside).
WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i
WINEPREFIX=$prefix wineserver -w
# A boot that failed half-way leaves a system.reg too, but no system folder.
[ -f "$prefix/drive_c/windows/system32/kernel32.dll" ] || { echo "the prefix $prefix did not boot"; exit 1; }
echo "prefix $prefix made in $SECONDS s"
cp -a "$prefix" /root/wine32-simpc || { echo "could not copy the prefix to /root/wine32-simpc"; exit 1; }
echo "prefix /root/wine32-simpc copied from it"
EOF
if ! VEK_VM32_IMAGE="$work" bash "$here/vm32.sh" --writable --limit 600 "$jobdir" "$jobdir/job.sh"; then
  echo "vm32-image: the guest could not make its Wine prefixes (its console's log: $jobdir/console.log)" >&2
  tail -20 "$jobdir/output.log" >&2 2>/dev/null || true
  exit 1
fi

# Into place: the image there before (an older build's) is moved aside first, so that the
# folder named vm32 is always a whole image.
echo "$stamp" >"$work/stamp"
if [ -e "$IMAGE_DIR" ]; then mv "$IMAGE_DIR" "$old"; fi
mv "$work" "$IMAGE_DIR"
finished=1
discard "$old"
echo "vm32-image: ready in $(($(date +%s) - started)) s ($(cat "$IMAGE_DIR/root-size") of files, $IMAGE_DIR)"
