# libpng (with zlib) and GoogleTest, for the native and the MinGW builds.
#   vek::png     libpng and zlib; on Windows the static cross-built libpng from scripts/setup.sh;
#                for the fuzz targets libpng built from the same source with the fuzzer's
#                instrumentation, when that source is there
#   vek::cli11   CLI11, the programs' option reader: the copy of its header folder that
#                scripts/setup.sh keeps apart from /usr/include, for every preset alike
#   vek::qrcodegen  Nayuki's QR Code generator (one .cpp and one .hpp), from the copy of Debian's
#                source that scripts/setup.sh keeps, built here with each preset's own compiler
#                (so each architecture and thread model gets its own, and the sanitizers see it)
#   GTest::gtest, GTest::gtest_main from /usr/src/googletest, built with our compilers

include(${CMAKE_CURRENT_LIST_DIR}/DepsDir.cmake)

# The libpng source that scripts/setup.sh fetched for the MinGW builds.
set(VEK_LIBPNG_SOURCE ${VEK_DEPS_DIR}/src/libpng-1.6.39 CACHE PATH "libpng source, for the fuzz build")

if(WIN32)
  find_path(VEK_PNG_INCLUDE_DIR png.h REQUIRED)
  find_library(VEK_PNG_LIBRARY NAMES png16 png REQUIRED)
  find_library(VEK_ZLIB_LIBRARY NAMES libz.a z REQUIRED)
  add_library(vek_png INTERFACE)
  target_include_directories(vek_png SYSTEM INTERFACE ${VEK_PNG_INCLUDE_DIR})
  target_link_libraries(vek_png INTERFACE ${VEK_PNG_LIBRARY} ${VEK_ZLIB_LIBRARY})
elseif(VEK_FUZZ AND EXISTS ${VEK_LIBPNG_SOURCE}/CMakeLists.txt)
  # Built with the flags of our own code: the fuzzer then steers by libpng's branches too, and
  # AddressSanitizer sees every row libpng writes into the decoder's buffers.
  set(PNG_SHARED OFF CACHE BOOL "" FORCE)
  set(PNG_TESTS OFF CACHE BOOL "" FORCE)
  set(PNG_EXECUTABLES OFF CACHE BOOL "" FORCE)
  set(PNG_HARDWARE_OPTIMIZATIONS OFF CACHE BOOL "" FORCE)
  set(SKIP_INSTALL_ALL ON)
  add_subdirectory(${VEK_LIBPNG_SOURCE} ${CMAKE_BINARY_DIR}/libpng EXCLUDE_FROM_ALL SYSTEM)
  add_library(vek_png INTERFACE)
  target_include_directories(vek_png SYSTEM INTERFACE ${VEK_LIBPNG_SOURCE} ${CMAKE_BINARY_DIR}/libpng)
  target_link_libraries(vek_png INTERFACE png_static)
else()
  find_package(PNG REQUIRED)
  add_library(vek_png INTERFACE)
  target_link_libraries(vek_png INTERFACE PNG::PNG)
endif()
add_library(vek::png ALIAS vek_png)

# CLI11 is header-only. Its folder is a copy: on the cross builds' include path /usr/include
# would bring glibc's headers. Without <filesystem> (CLI11_HAS_FILESYSTEM=0) its path checks,
# which we don't use, fall back to stat(), so the XP-clean programs import nothing newer.
set(VEK_CLI11_DIR ${VEK_DEPS_DIR}/cli11 CACHE PATH "Folder holding CLI11's CLI header folder")
if(NOT EXISTS ${VEK_CLI11_DIR}/CLI/CLI.hpp)
  message(FATAL_ERROR "No ${VEK_CLI11_DIR}/CLI/CLI.hpp: run scripts/setup.sh")
endif()
add_library(vek_cli11 INTERFACE)
target_include_directories(vek_cli11 SYSTEM INTERFACE ${VEK_CLI11_DIR})
target_compile_definitions(vek_cli11 INTERFACE CLI11_HAS_FILESYSTEM=0)
add_library(vek::cli11 ALIAS vek_cli11)

# The QR Code generator: Debian's binary package holds a Linux shared library only, which the
# MinGW and i686 builds can't use; its source is one file, compiled like our own (third-party
# warnings aside).
set(VEK_QRCODEGEN_DIR ${VEK_DEPS_DIR}/qrcodegen CACHE PATH "Folder holding qrcodegen.cpp and qrcodegen.hpp")
if(NOT EXISTS ${VEK_QRCODEGEN_DIR}/qrcodegen.cpp OR NOT EXISTS ${VEK_QRCODEGEN_DIR}/qrcodegen.hpp)
  message(FATAL_ERROR "No ${VEK_QRCODEGEN_DIR}/qrcodegen.cpp: run scripts/setup.sh")
endif()
add_library(vek_qrcodegen STATIC ${VEK_QRCODEGEN_DIR}/qrcodegen.cpp)
target_include_directories(vek_qrcodegen SYSTEM PUBLIC ${VEK_QRCODEGEN_DIR})
add_library(vek::qrcodegen ALIAS vek_qrcodegen)

if(VEK_BUILD_TESTS)
  set(VEK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${VEK_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(VEK_UNOPTIMISED_TESTS)
    target_compile_options(gtest PRIVATE -O0)
    target_compile_options(gtest_main PRIVATE -O0)
  endif()
  include(GoogleTest)
endif()
