# The line logger: lines written by a thread of their own, dropped and counted when the output
# falls behind; a file on disk written at once or through the queue.
vek_test(line_log_win_test ${CMAKE_CURRENT_LIST_DIR}/line_log_win_test.cpp LIBS vek_line_log vek_win_test_support LABELS wine)
