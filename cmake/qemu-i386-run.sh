#!/usr/bin/env bash
# Runs a 32-bit x86 Linux program through qemu-user, with the i686 cross compiler's libraries
# (ctest's cross-compiling emulator for the native32 preset).
# LeakSanitizer stops the world to scan for leaks at exit, which hangs under qemu-user: it is off
# here (the 64-bit native run checks for leaks). The rest of AddressSanitizer works.
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
exec qemu-i386-static -L /usr/i686-linux-gnu "$@"
