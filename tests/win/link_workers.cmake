# The link workers against the simulator stand-in, copied next to the test program, where it is
# looked for.
vek_test(link_workers_win_test ${CMAKE_CURRENT_LIST_DIR}/link_workers_win_test.cpp
  LIBS vek_link_workers vek_win_test_support LABELS wine)
add_dependencies(link_workers_win_test standin)
add_custom_command(TARGET link_workers_win_test POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:standin> $<TARGET_FILE_DIR:link_workers_win_test>)

# The loop a program that owns the link alone reads through, against the stand-in.
vek_test(link_loop_win_test ${CMAKE_CURRENT_LIST_DIR}/link_loop_win_test.cpp
  LIBS vek_link_loop vek_win_test_support LABELS wine)
add_dependencies(link_loop_win_test standin)
add_custom_command(TARGET link_loop_win_test POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:standin> $<TARGET_FILE_DIR:link_loop_win_test>)
