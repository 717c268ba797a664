#!/bin/sh
# Debian's 64-bit Wine loader, started with the process's address layout fixed (no address
# randomization): the loader the scripts and tests start Windows programs with.
#
# Debian ships wine64 without Wine's preloader, which would reserve the addresses Wine needs
# before anything else is mapped. The loader is linked at 0x7d000000 and the kernel places the
# C library's heap at a random point up to 1 GiB above it; now and then (about one start in three
# thousand, measured here) that heap covers 0x7ffe0000, where every Windows process must have its
# shared user data, and the program ends with exit code 1 before any of its code runs ("failed to
# map the shared user data: c0000018", said only on Wine's err channel). With the layout fixed
# the heap starts just above the loader, far below that address. Wine's own child processes
# inherit the setting.
exec setarch --addr-no-randomize /usr/lib/wine/wine64 "$@"
