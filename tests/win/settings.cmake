vek_test(settings_file_win_test ${CMAKE_CURRENT_LIST_DIR}/settings_file_win_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/read_file_win.cpp LIBS vek_settings LABELS wine)
