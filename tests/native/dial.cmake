vek_test(dial_angle_test ${CMAKE_CURRENT_LIST_DIR}/dial_angle_test.cpp LIBS vek_dial_model LABELS native)
target_compile_definitions(dial_angle_test PRIVATE VEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# The web gauge's port of the rule, held to the same table, in Node.js (64-bit run only: it is
# the same JavaScript in both).
if(NOT CMAKE_CROSSCOMPILING)
  find_program(VEK_NODE node REQUIRED)
  add_test(NAME dial_angle_js COMMAND ${VEK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/js/dial_angle_test.mjs)
  set_tests_properties(dial_angle_js PROPERTIES LABELS native TIMEOUT 60)
endif()
vek_test(dial_art_test ${CMAKE_CURRENT_LIST_DIR}/dial_art_test.cpp
  LIBS vek_dial_art vek_artgen vek_png_decode LABELS native)
target_compile_definitions(dial_art_test PRIVATE VEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
