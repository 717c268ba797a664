# The secret unit's Win32 part: random bytes, and writing and reading the files secrets live in.
if(TARGET vek_secret_win)
  vek_test(secret_win_test ${CMAKE_CURRENT_LIST_DIR}/secret_win_test.cpp LIBS vek_secret_win vek_win_test_support
    LABELS wine)
endif()
