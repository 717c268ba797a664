# The secret unit's Win32 part: random bytes, and writing and reading the files secrets live in.
if(TARGET vek_secret_win)
  vek_test(secret_win_test ${CMAKE_CURRENT_LIST_DIR}/secret_win_test.cpp ${CMAKE_CURRENT_LIST_DIR}/import_patch.cpp
    LIBS vek_secret_win LABELS wine)
endif()
