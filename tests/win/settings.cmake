vek_test(settings_file_win_test ${CMAKE_CURRENT_LIST_DIR}/settings_file_win_test.cpp
  LIBS vek_settings vek_common vek_read_file LABELS wine)
