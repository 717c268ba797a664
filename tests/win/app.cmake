vek_test(gauge_window_win_test ${CMAKE_CURRENT_LIST_DIR}/gauge_window_win_test.cpp
  LIBS vek_app LABELS wine)
