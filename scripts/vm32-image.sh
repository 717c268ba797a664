#!/usr/bin/env bash
# Builds the guest of the 32-bit Windows test bed into VEK_DEPS_DIR/vm32 (default
# /var/cache/vek-deps/vm32), from Debian's packages alone: a root made by debootstrap, Debian's
# kernel and initramfs, 32-bit Wine with the i386 Mesa libraries (without them Wine's 32-bit
# Direct3D 9 cannot start), Xvfb and the screenshot tools, and Python and ctest for the tests
# that run inside. Two 32-bit Wine prefixes are made in the image by booting it once, so a test
# run does not pay for their first boot.
#
# scripts/setup.sh calls it. The image is built again only when this script changes (its package
# list is in it): the folder keeps the script's digest in its stamp file. The image is never
# committed; scripts/vm32.sh boots it.
#
# Options:
#   --check          read the options, say nothing and end (the document test's check)
#   -h, --help       show this help and end
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=options.sh
. "$here/options.sh"
vek_common_options vm32-image "${BASH_SOURCE[0]}" "$@"

DEPS_DIR="${VEK_DEPS_DIR:-/var/cache/vek-deps}"
IMAGE_DIR="$DEPS_DIR/vm32"
SUITE=bookworm
DISK_SIZE=6G

# The guest's packages: 32-bit Wine as the user guide has a Linux pilot install it (the three
# i386 Mesa ones give it the OpenGL its Direct3D 9 draws with; the 64-bit ones serve only 64-bit
# programs), the kernel, and what the tests use.
GUEST_PACKAGES=(
  linux-image-amd64 initramfs-tools
  wine wine32 libwine:i386 fonts-wine libgl1:i386 libglx-mesa0:i386 libgl1-mesa-dri:i386
  xvfb x11-apps x11-utils xdotool imagemagick
  python3 cmake
)

stamp="$(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)"
if [ -f "$IMAGE_DIR/stamp" ] && [ "$(cat "$IMAGE_DIR/stamp")" = "$stamp" ] &&
   [ -f "$IMAGE_DIR/disk.img" ] && [ -f "$IMAGE_DIR/vmlinuz" ] && [ -f "$IMAGE_DIR/initrd.img" ]; then
  exit 0
fi

started=$(date +%s)
echo "vm32-image: building the 32-bit test bed's guest in $IMAGE_DIR (a few minutes)"
work="$DEPS_DIR/vm32.new"
root="$work/root"
mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
  mounted=()
}
trap unmount_all EXIT
rm -rf "$work"
mkdir -p "$work"

# The archive the host's apt uses (its first URIs line), so the guest gets the same packages.
mirror="$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)"
if [ -z "$mirror" ]; then
  mirror="$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null)"
fi
mirror="${mirror:-http://deb.debian.org/debian}"
debootstrap --variant=minbase --include=systemd-sysv,udev,kmod,procps,iproute2 \
  "$SUITE" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  echo "vm32-image: debootstrap failed; the end of its log:" >&2
  tail -20 "$work/debootstrap.log" >&2
  exit 1
}

# The host's apt sources (its binary ones: the deb-src entry setup adds is not needed inside).
rm -f "$root/etc/apt/sources.list"
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
else
  grep '^deb ' /etc/apt/sources.list >"$root/etc/apt/sources.list"
fi
for fs in proc sys dev; do
  mount --bind "/$fs" "$root/$fs"
  mounted+=("$root/$fs")
done
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  DEBIAN_FRONTEND=noninteractive "$@"; }
in_root dpkg --add-architecture i386
in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends "${GUEST_PACKAGES[@]}" >"$work/apt.log" 2>&1 || {
  echo "vm32-image: installing the guest's packages failed; the end of apt's log:" >&2
  tail -20 "$work/apt.log" >&2
  exit 1
}
in_root apt-get clean
unmount_all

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
mke2fs -q -F -t ext4 -L vek32 -d "$root" "$work/disk.img" "$DISK_SIZE" >/dev/null
du -sh "$root" | cut -f1 >"$work/root-size"
rm -rf "$root"

# The two Wine prefixes, made in the guest itself: the test bed's own, and a second one for the
# "simulator PC" of the mirror's tests.
jobdir="$(mktemp -d "${TMPDIR:-/tmp}/vek-vm32-image.XXXXXX")"
cat >"$jobdir/job.sh" <<'EOF'
set -u
for prefix in /root/wine32 /root/wine32-simpc; do
  begun=$SECONDS
  # As the user guide makes a prefix; Wine's .NET and HTML engines, which it would offer to
  # download, are left out (the guest has no network to the outside).
  WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i
  WINEPREFIX=$prefix wineserver -w
  # A boot that failed half-way leaves a system.reg too, but no system folder.
  [ -f "$prefix/drive_c/windows/system32/kernel32.dll" ] || { echo "the prefix $prefix did not boot"; exit 1; }
  echo "prefix $prefix made in $((SECONDS - begun)) s"
done
EOF
if ! VEK_VM32_IMAGE="$work" bash "$here/vm32.sh" --writable --limit 600 "$jobdir" "$jobdir/job.sh"; then
  echo "vm32-image: the guest could not make its Wine prefixes (the console's log: $jobdir)" >&2
  exit 1
fi
rm -rf "$jobdir"

echo "$stamp" >"$work/stamp"
rm -rf "$IMAGE_DIR"
mv "$work" "$IMAGE_DIR"
echo "vm32-image: ready in $(($(date +%s) - started)) s ($(cat "$IMAGE_DIR/root-size") of files, $IMAGE_DIR)"
