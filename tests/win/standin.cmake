# The stand-in's output: lines written by a thread of their own, dropped and counted when the
# output falls behind.
if(TARGET vek_standin_output)
  vek_test(line_output_win_test ${CMAKE_CURRENT_LIST_DIR}/line_output_win_test.cpp LIBS vek_standin_output LABELS wine)
endif()
