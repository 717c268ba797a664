# The sprite layer on a real window and Direct3D 9 device under Wine.
vek_test(display_win_test ${CMAKE_CURRENT_LIST_DIR}/display_win_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/test_png.cpp
  LIBS vek_dial vek_dial_sprites vek_display vek_png_decode vek_png_encode LABELS wine)

# With Wine's d3d9 switched off for the process, as on a machine without Direct3D 9.
add_executable(display_without_d3d9_win_test ${CMAKE_CURRENT_LIST_DIR}/display_without_d3d9_win_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/test_png.cpp)
target_link_libraries(display_without_d3d9_win_test PRIVATE vek_display vek_png_encode GTest::gtest GTest::gtest_main)
target_include_directories(display_without_d3d9_win_test PRIVATE ${PROJECT_SOURCE_DIR})
vek_strict(display_without_d3d9_win_test)
gtest_discover_tests(display_without_d3d9_win_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  PROPERTIES LABELS wine TIMEOUT 300 ENVIRONMENT "WINEDLLOVERRIDES=d3d9=")
