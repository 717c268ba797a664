# Cross-compiling for 32-bit x86 Linux with Debian's i686 cross compiler, so the code that needs
# no OS is tested as 32-bit code: 32-bit pointers and sizes, and the x87 floating point that
# GCC uses by default for i686 (as the i686 MinGW compiler does for the shipping build). The
# programs run through qemu-user with the cross compiler's own libraries (qemu-i386-run.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VEK_TRIPLE i686-linux-gnu)

set(CMAKE_C_COMPILER ${VEK_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VEK_TRIPLE}-g++)

include(${CMAKE_CURRENT_LIST_DIR}/DepsDir.cmake)

# zlib and libpng built static for this target by scripts/setup.sh.
set(CMAKE_FIND_ROOT_PATH /usr/${VEK_TRIPLE} ${VEK_DEPS_DIR}/zlib-${VEK_TRIPLE}
    ${VEK_DEPS_DIR}/libpng-${VEK_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-i386-run.sh)
