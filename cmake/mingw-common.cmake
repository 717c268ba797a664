# Cross-compiling for Windows with MinGW-w64; included by the per-architecture toolchain files
# after they set CMAKE_SYSTEM_PROCESSOR and VEK_TRIPLE. The -posix thread model is needed for
# std::mutex and GoogleTest. Everything is linked statically, so no MinGW runtime DLL is needed.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${VEK_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEK_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VEK_TRIPLE}-windres)

set(VEK_DEPS_DIR "$ENV{VEK_DEPS_DIR}")
if(NOT VEK_DEPS_DIR)
  set(VEK_DEPS_DIR /var/cache/vek-deps)
endif()
set(VEK_LIBPNG_PREFIX ${VEK_DEPS_DIR}/libpng-${VEK_TRIPLE})

set(CMAKE_FIND_ROOT_PATH /usr/${VEK_TRIPLE} ${VEK_LIBPNG_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
