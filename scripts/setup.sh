#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages only.
# Idempotent: when everything is present it returns in a second or two.
#   - MinGW-w64 cross compilers, zlib for MinGW, 64-bit Wine, Xvfb and screenshot tools
#   - GoogleTest sources (/usr/src/googletest) for the native and the Windows builds
#   - libpng cross-built static for x86_64 and i686 MinGW from Debian's libpng source package
#   - the i686 Linux cross compiler and qemu-user, for the 32-bit run of the native tests, with
#     zlib and libpng built static for it from Debian's source packages
#   - cpp-httplib's single header for the web gauge, from Debian's source package (the binary
#     package splits it into a header and a Linux library, which a MinGW build can't use), and
#     that package's copyright file for the release
#   - Chromium, which the web gauge's tests drive headless, and Node.js for its angle rule's test
#   - CLI11, the programs' option reader (header-only), its header folder copied apart for the
#     cross builds
#   - Nayuki's QR Code generator (the source's window shows the tablet's address as a QR code):
#     Debian's C++ package, and its one .cpp and .hpp from the source package for every build
#     (the binary package holds Linux libraries only); zbar-tools, whose zbarimg the web
#     gauge's test reads the code with
#   - pandoc, which renders the user guide to the HTML page the release carries
#   - qemu, mmdebstrap and e2fsprogs, which scripts/vm32-image.sh builds the 32-bit Windows
#     test bed's guest image with. The image itself is built by the test command's 32-bit stage,
#     beside the other tests, and by `bash scripts/run.sh --win32`, where it is missing or out
#     of date; with --vm32-image setup builds it too, at the end (some minutes on a new machine)
#
# Options:
#   --vm32-image     also build the 32-bit test bed's guest image (scripts/vm32-image.sh)
#   --check          read the options, say nothing and end (the document test's check)
#   -h, --help       show this help and end
set -euo pipefail

# shellcheck source=options.sh
. "$(dirname "${BASH_SOURCE[0]}")/options.sh"
vm32_image=0 options=()
for word in "$@"; do
  if [ "$word" = --vm32-image ]; then vm32_image=1; else options+=("$word"); fi
done
vek_common_options setup "${BASH_SOURCE[0]}" ${options[@]+"${options[@]}"}

# shellcheck source=build-env.sh
. "$(dirname "${BASH_SOURCE[0]}")/build-env.sh"
DEPS_DIR="$VEK_DEPS_DIR"
LIBPNG_VERSION=1.6.39
ZLIB_VERSION=1.2.13
HTTPLIB_VERSION=0.11.4
QRCODEGEN_VERSION=1.8.0

PACKAGES=(
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 mingw-w64-tools libz-mingw-w64-dev
  wine64 wine xvfb x11-apps xdotool imagemagick
  cmake g++ make googletest libgtest-dev libpng-dev zlib1g-dev clang libclang-rt-14-dev
  dpkg-dev g++-i686-linux-gnu qemu-user-static chromium nodejs libcli11-dev
  libqrcodegencpp-dev zbar-tools pandoc qemu-system-x86 mmdebstrap e2fsprogs
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

# Two checkouts set up at once would build into the same dependency folder: the second waits.
mkdir -p "$DEPS_DIR" 2>/dev/null || $SUDO mkdir -p "$DEPS_DIR"
# The braces keep the 2>/dev/null to this one command: on exec itself it would hide every later
# error message of the script.
{ exec 9>>"$DEPS_DIR/.setup.lock"; } 2>/dev/null || exec 9>>"/tmp/vek-setup.lock"
flock 9

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# libpng has no MinGW package: cross-build it from Debian's source package.
# MinGW triples build for Windows with zlib from libz-mingw-w64-dev; i686-linux-gnu builds for
# 32-bit Linux with the zlib that build_zlib made.
build_libpng() {
  local triple="$1" prefix="$DEPS_DIR/libpng-$1"
  if [ -f "$prefix/lib/libpng.a" ] && [ -f "$prefix/include/png.h" ]; then return; fi
  local src="$DEPS_DIR/src/libpng-$LIBPNG_VERSION"
  if [ ! -d "$src" ]; then
    mkdir -p "$DEPS_DIR/src"
    fetch_libpng_source
    tar -C "$DEPS_DIR/src" -xzf "$DEPS_DIR/src/libpng1.6_$LIBPNG_VERSION.orig.tar.gz"
  fi
  local target=() zlib="/usr/$triple"
  case "$triple" in
    *-mingw32)
      target=(-DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$triple-gcc-posix"
              -DCMAKE_RC_COMPILER="$triple-windres") ;;
    *-linux-gnu)
      zlib="$DEPS_DIR/zlib-$triple"
      target=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_C_COMPILER="$triple-gcc"
              -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DPNG_HARDWARE_OPTIMIZATIONS=OFF) ;;
  esac
  local bdir="$DEPS_DIR/build-libpng-$triple"
  rm -rf "$bdir"
  cmake -S "$src" -B "$bdir" -DCMAKE_BUILD_TYPE=Release "${target[@]}" \
    -DCMAKE_FIND_ROOT_PATH="/usr/$triple;$zlib" \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DZLIB_LIBRARY="$zlib/lib/libz.a" \
    -DZLIB_INCLUDE_DIR="$zlib/include" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$bdir" -j2 >/dev/null
  cmake --install "$bdir" >/dev/null
  # The install names the static library libpng16.a; give it the plain name too.
  if [ ! -f "$prefix/lib/libpng.a" ]; then cp "$prefix/lib/libpng16.a" "$prefix/lib/libpng.a"; fi
  rm -rf "$bdir"
  echo "setup: libpng $LIBPNG_VERSION built for $triple"
}

# apt-get source needs a deb-src entry; add one next to the existing deb entry.
add_deb_src() {
  if grep -rqs "deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/; then return; fi
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      | $SUDO tee /etc/apt/sources.list.d/vek-deb-src.sources >/dev/null
  else
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
      | $SUDO tee /etc/apt/sources.list.d/vek-deb-src.list >/dev/null
  fi
  $SUDO apt-get update -qq
}

# apt_source FOLDER FILE PACKAGE GLOB [OPTION...]: in FOLDER, runs apt-get source with the options
# for each version of PACKAGE's source that apt lists and GLOB matches, until FILE (a path in
# FOLDER, which may hold wildcards) is there. The newest version listed may be a security update
# the archive does not serve, or have files it does not serve.
apt_source() {
  local folder="$1" file="$2" package="$3" glob="$4"
  shift 4
  (
    cd "$folder"
    for v in $(apt-cache showsrc "$package" | awk '/^Version:/ {print $2}'); do
      # shellcheck disable=SC2254 # the glob is the caller's pattern
      case "$v" in $glob) ;; *) continue ;; esac
      apt-get source "$@" "$package=$v" >/dev/null 2>&1 || true
      if compgen -G "$file" >/dev/null; then return 0; fi
    done
    return 1
  )
}

fetch_libpng_source() {
  local tarball="$DEPS_DIR/src/libpng1.6_$LIBPNG_VERSION.orig.tar.gz"
  if [ -f "$tarball" ]; then return; fi
  add_deb_src
  apt_source "$DEPS_DIR/src" "$(basename "$tarball")" libpng1.6 "$LIBPNG_VERSION-*" --download-only || { echo "setup: could not download libpng source" >&2; exit 1; }
}

# zlib for the 32-bit Linux build (Debian ships none for a cross compiler): static, from
# Debian's zlib source package.
build_zlib() {
  local triple="$1" prefix="$DEPS_DIR/zlib-$1"
  if [ -f "$prefix/lib/libz.a" ] && [ -f "$prefix/include/zlib.h" ]; then return; fi
  local tarball="$DEPS_DIR/src/zlib_$ZLIB_VERSION.dfsg.orig.tar.bz2"
  if [ ! -f "$tarball" ]; then
    mkdir -p "$DEPS_DIR/src"
    add_deb_src
    apt_source "$DEPS_DIR/src" "$(basename "$tarball")" zlib "*:$ZLIB_VERSION.dfsg-*" --download-only || { echo "setup: could not download zlib source" >&2; exit 1; }
  fi
  local bdir="$DEPS_DIR/build-zlib-$triple"
  rm -rf "$bdir"
  mkdir -p "$bdir"
  tar -C "$bdir" --strip-components=1 -xjf "$tarball"
  (
    cd "$bdir"
    CC="$triple-gcc" CFLAGS="-O2 -fPIC" ./configure --static --prefix="$prefix" >/dev/null
    make -j2 libz.a >/dev/null
    make install >/dev/null
  )
  rm -rf "$bdir"
  echo "setup: zlib $ZLIB_VERSION built for $triple"
}

# cpp-httplib: the whole library is one header in its source package, with Debian's patches
# (security fixes among them) applied by apt-get source. The package's copyright file is kept
# beside it: the release ships it among the licences of what the programs link.
fetch_httplib() {
  local header="$DEPS_DIR/cpp-httplib/httplib.h" copyright="$DEPS_DIR/cpp-httplib/copyright"
  if [ -f "$header" ] && [ -f "$copyright" ]; then return; fi
  add_deb_src
  local scratch
  scratch="$(mktemp -d)"
  apt_source "$scratch" "*/httplib.h" cpp-httplib "$HTTPLIB_VERSION*" || true
  local found
  found="$(find "$scratch" -maxdepth 2 -name httplib.h | head -1)"
  if [ -z "$found" ] || ! grep -q "CPPHTTPLIB_VERSION \"$HTTPLIB_VERSION\"" "$found" ||
     [ ! -f "$(dirname "$found")/debian/copyright" ]; then
    rm -rf "$scratch"
    echo "setup: could not get cpp-httplib $HTTPLIB_VERSION's source" >&2
    exit 1
  fi
  mkdir -p "$DEPS_DIR/cpp-httplib"
  # A header already there stays as it is (a checkout set up before the copyright file was
  # kept): the programs built from it don't change under the other checkouts.
  if [ ! -f "$header" ]; then cp "$found" "$header"; fi
  cp "$(dirname "$found")/debian/copyright" "$copyright"
  rm -rf "$scratch"
  echo "setup: cpp-httplib $HTTPLIB_VERSION header and copyright file in $DEPS_DIR/cpp-httplib"
}

# The QR Code generator's C++ source (qrcodegen.cpp and .hpp) from the source package's .orig
# tarball (Debian's patches only add a compatibility API behind a macro we don't set);
# cmake/Dependencies.cmake compiles it with each preset's compiler.
fetch_qrcodegen() {
  local dest="$DEPS_DIR/qrcodegen"
  if [ -f "$dest/qrcodegen.cpp" ] && [ -f "$dest/qrcodegen.hpp" ]; then return; fi
  local tarball="$DEPS_DIR/src/qr-code-generator_$QRCODEGEN_VERSION.orig.tar.gz"
  if [ ! -f "$tarball" ]; then
    mkdir -p "$DEPS_DIR/src"
    add_deb_src
    apt_source "$DEPS_DIR/src" "$(basename "$tarball")" qr-code-generator "$QRCODEGEN_VERSION-*" --download-only || { echo "setup: could not download the QR Code generator's source" >&2; exit 1; }
  fi
  local top="QR-Code-generator-$QRCODEGEN_VERSION"
  local scratch
  scratch="$(mktemp -d)"
  tar -C "$scratch" -xzf "$tarball" "$top/cpp/qrcodegen.cpp" "$top/cpp/qrcodegen.hpp"
  mkdir -p "$dest"
  cp "$scratch/$top/cpp/qrcodegen.cpp" "$scratch/$top/cpp/qrcodegen.hpp" "$dest/"
  rm -rf "$scratch"
  echo "setup: QR Code generator $QRCODEGEN_VERSION source in $dest"
}

# CLI11: the MinGW and i686 builds can't have /usr/include on their include path (glibc's
# headers would come with it), so they get a copy of CLI11's header folder alone.
copy_cli11() {
  local dest="$DEPS_DIR/cli11/CLI"
  if [ -f "$dest/CLI.hpp" ] && diff -rq /usr/include/CLI "$dest" >/dev/null 2>&1; then return; fi
  rm -rf "$dest"
  mkdir -p "$DEPS_DIR/cli11"
  cp -r /usr/include/CLI "$dest"
  echo "setup: CLI11 headers in $DEPS_DIR/cli11"
}

mkdir -p "$DEPS_DIR"
fetch_httplib
fetch_qrcodegen
copy_cli11
build_libpng x86_64-w64-mingw32
build_libpng i686-w64-mingw32
build_zlib i686-linux-gnu
build_libpng i686-linux-gnu
if [ "$vm32_image" = 1 ]; then
  # The image's build takes a lock of its own: setup's is let go first, so that another
  # checkout's setup does not wait minutes for the image.
  exec 9>&-
  VEK_DEPS_DIR="$DEPS_DIR" bash "$(dirname "${BASH_SOURCE[0]}")/vm32-image.sh"
fi
echo "setup: ready (deps in $DEPS_DIR)"
