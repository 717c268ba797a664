vek_test(settings_text_test ${CMAKE_CURRENT_LIST_DIR}/settings_text_test.cpp LIBS vek_settings_text LABELS native)
