vek_test(dial_angle_test ${CMAKE_CURRENT_LIST_DIR}/dial_angle_test.cpp LIBS vek_dial_model LABELS native)
vek_test(dial_art_test ${CMAKE_CURRENT_LIST_DIR}/dial_art_test.cpp
  LIBS vek_dial_art vek_artgen vek_png_decode LABELS native)
target_compile_definitions(dial_art_test PRIVATE VEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
