vek_test(png_decode_test ${CMAKE_CURRENT_LIST_DIR}/png_decode_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/test_png.cpp
  LIBS vek_png_decode LABELS native)
