vek_test(png_decode_test ${CMAKE_CURRENT_LIST_DIR}/png_decode_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/test_png.cpp
  LIBS vek_png_decode vek_png_encode LABELS native)
vek_test(png_encode_test ${CMAKE_CURRENT_LIST_DIR}/png_encode_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/test_png.cpp
  LIBS vek_png_decode vek_png_encode LABELS native)
