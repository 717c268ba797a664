# libpng (with zlib) and GoogleTest, for the native and the MinGW builds.
#   vek::png     libpng and zlib; on Windows the static cross-built libpng from scripts/setup.sh
#   GTest::gtest, GTest::gtest_main from /usr/src/googletest, built with our compilers

if(WIN32)
  find_path(VEK_PNG_INCLUDE_DIR png.h REQUIRED)
  find_library(VEK_PNG_LIBRARY NAMES png16 png REQUIRED)
  find_library(VEK_ZLIB_LIBRARY NAMES libz.a z REQUIRED)
  add_library(vek_png INTERFACE)
  target_include_directories(vek_png SYSTEM INTERFACE ${VEK_PNG_INCLUDE_DIR})
  target_link_libraries(vek_png INTERFACE ${VEK_PNG_LIBRARY} ${VEK_ZLIB_LIBRARY})
else()
  find_package(PNG REQUIRED)
  add_library(vek_png INTERFACE)
  target_link_libraries(vek_png INTERFACE PNG::PNG)
endif()
add_library(vek::png ALIAS vek_png)

if(VEK_BUILD_TESTS)
  set(VEK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${VEK_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
endif()
