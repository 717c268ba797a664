#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages only.
# Idempotent: when everything is present it returns in a second or two.
#   - MinGW-w64 cross compilers, zlib for MinGW, 64-bit Wine, Xvfb and screenshot tools
#   - GoogleTest sources (/usr/src/googletest) for the native and the Windows builds
#   - libpng cross-built static for x86_64 and i686 MinGW from Debian's libpng source package
set -euo pipefail

DEPS_DIR="${VEK_DEPS_DIR:-/var/cache/vek-deps}"
LIBPNG_VERSION=1.6.39

PACKAGES=(
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 mingw-w64-tools libz-mingw-w64-dev
  wine64 wine xvfb x11-apps xdotool imagemagick
  cmake g++ make googletest libgtest-dev libpng-dev zlib1g-dev clang libclang-rt-14-dev
  dpkg-dev
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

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
build_libpng() {
  local triple="$1" prefix="$DEPS_DIR/libpng-$1"
  if [ -f "$prefix/lib/libpng.a" ] && [ -f "$prefix/include/png.h" ]; then return; fi
  local src="$DEPS_DIR/src/libpng-$LIBPNG_VERSION"
  if [ ! -d "$src" ]; then
    mkdir -p "$DEPS_DIR/src"
    fetch_libpng_source
    tar -C "$DEPS_DIR/src" -xzf "$DEPS_DIR/src/libpng1.6_$LIBPNG_VERSION.orig.tar.gz"
  fi
  local bdir="$DEPS_DIR/build-libpng-$triple"
  rm -rf "$bdir"
  cmake -S "$src" -B "$bdir" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_C_COMPILER="$triple-gcc-posix" \
    -DCMAKE_RC_COMPILER="$triple-windres" \
    -DCMAKE_FIND_ROOT_PATH="/usr/$triple" \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DZLIB_LIBRARY="/usr/$triple/lib/libz.a" \
    -DZLIB_INCLUDE_DIR="/usr/$triple/include" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$bdir" -j2 >/dev/null
  cmake --install "$bdir" >/dev/null
  # The install names the static library libpng16.a; give it the plain name too.
  if [ ! -f "$prefix/lib/libpng.a" ]; then cp "$prefix/lib/libpng16.a" "$prefix/lib/libpng.a"; fi
  rm -rf "$bdir"
  echo "setup: libpng $LIBPNG_VERSION built for $triple"
}

fetch_libpng_source() {
  local tarball="$DEPS_DIR/src/libpng1.6_$LIBPNG_VERSION.orig.tar.gz"
  if [ -f "$tarball" ]; then return; fi
  # apt-get source needs a deb-src entry; add one next to the existing deb entry.
  if ! grep -rqs "deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
        | $SUDO tee /etc/apt/sources.list.d/vek-deb-src.sources >/dev/null
    else
      grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
        | $SUDO tee /etc/apt/sources.list.d/vek-deb-src.list >/dev/null
    fi
    $SUDO apt-get update -qq
  fi
  (
    cd "$DEPS_DIR/src"
    # The newest version listed may be a security update the archive does not serve;
    # try each listed version until one downloads.
    for v in $(apt-cache showsrc libpng1.6 | awk '/^Version:/ {print $2}'); do
      case "$v" in "$LIBPNG_VERSION"-*) ;; *) continue ;; esac
      if apt-get source --download-only "libpng1.6=$v" >/dev/null 2>&1; then break; fi
    done
  )
  [ -f "$tarball" ] || { echo "setup: could not download libpng source" >&2; exit 1; }
}

mkdir -p "$DEPS_DIR"
build_libpng x86_64-w64-mingw32
build_libpng i686-w64-mingw32
echo "setup: ready (deps in $DEPS_DIR)"
