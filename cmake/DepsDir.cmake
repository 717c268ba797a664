# The dependency folder: what scripts/setup.sh builds or fetches because Debian has no package a
# cross build can use (libpng for MinGW and i686, cpp-httplib's header, the QR Code generator's
# source, a copy of CLI11's headers). $VEK_DEPS_DIR when set, or the default below, which is
# written here alone: scripts/build-env.sh reads it from this file for the scripts, and the
# scripts hand it on to the Python ones and the tests (VEK_DEPS_DIR).
# Included by the toolchain files and Dependencies.cmake.
set(VEK_DEPS_DIR_DEFAULT /var/cache/vek-deps)

set(VEK_DEPS_DIR "$ENV{VEK_DEPS_DIR}")
if(NOT VEK_DEPS_DIR)
  set(VEK_DEPS_DIR ${VEK_DEPS_DIR_DEFAULT})
endif()
