vek_test(dial_angle_test ${CMAKE_CURRENT_LIST_DIR}/dial_angle_test.cpp LIBS vek_dial_model LABELS native)
