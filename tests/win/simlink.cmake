# The simulator link client against the simulator stand-in, each in its own process. The
# stand-in is copied next to the test programs, where they look for it.
foreach(test simlink_win_test standin_win_test)
  vek_test(${test} ${CMAKE_CURRENT_LIST_DIR}/${test}.cpp ${CMAKE_CURRENT_LIST_DIR}/standin_process.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/read_file_win.cpp
    LIBS vek_simlink LABELS wine)
  add_dependencies(${test} standin)
  add_custom_command(TARGET ${test} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:standin> $<TARGET_FILE_DIR:${test}>)
endforeach()
