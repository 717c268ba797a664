# Reading command lines: the number readers and the refusals every program's reader shares.
vek_test(command_line_test ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cpp LIBS vek_command_line vek::cli11 LABELS native)
# The log's line limit for what strangers cause.
vek_test(line_limit_test ${CMAKE_CURRENT_LIST_DIR}/line_limit_test.cpp LIBS vek_line_limit LABELS native)
