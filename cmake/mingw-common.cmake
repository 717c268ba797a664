# Cross-compiling for Windows with MinGW-w64; included by the per-architecture toolchain files
# after they set CMAKE_SYSTEM_PROCESSOR and VEK_TRIPLE. Everything is linked statically, so no
# MinGW runtime DLL is needed.
#
# VEK_MINGW_THREADS picks the compiler's thread model. "posix" (the default) has std::mutex and
# std::thread, which GoogleTest and the Windows tests need; it links the POSIX threads runtime,
# which imports functions that Windows XP lacks (KERNEL32!GetTickCount64). "win32" links no such
# runtime: the shipping programs use Win32 threads only and build with it, so they load on XP.
set(CMAKE_SYSTEM_NAME Windows)

set(VEK_MINGW_THREADS posix CACHE STRING "MinGW thread model: posix or win32")
set_property(CACHE VEK_MINGW_THREADS PROPERTY STRINGS posix win32)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEK_MINGW_THREADS)

set(CMAKE_C_COMPILER ${VEK_TRIPLE}-gcc-${VEK_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${VEK_TRIPLE}-g++-${VEK_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${VEK_TRIPLE}-windres)

include(${CMAKE_CURRENT_LIST_DIR}/DepsDir.cmake)
set(VEK_LIBPNG_PREFIX ${VEK_DEPS_DIR}/libpng-${VEK_TRIPLE})

set(CMAKE_FIND_ROOT_PATH /usr/${VEK_TRIPLE} ${VEK_LIBPNG_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The subsystem version the loader checks: 5.1 lets Windows XP start the programs (the linker's
# default may be newer). The 64-bit ones then say 5.2, XP x64's version.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(VEK_SUBSYSTEM_VERSION "--major-subsystem-version,5,--minor-subsystem-version,2")
else()
  set(VEK_SUBSYSTEM_VERSION "--major-subsystem-version,5,--minor-subsystem-version,1")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,${VEK_SUBSYSTEM_VERSION}")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
