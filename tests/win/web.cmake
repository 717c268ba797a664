# The web gauge's server in the test's own process, with a Winsock client of the test's own.
if(TARGET vek_web)
  vek_test(web_gauge_win_test ${CMAKE_CURRENT_LIST_DIR}/web_gauge_win_test.cpp LIBS vek_web vek_common ws2_32 LABELS wine)
endif()
