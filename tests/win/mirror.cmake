# The mirror's use of the platform's cryptography, against answers computed elsewhere.
if(TARGET vek_mirror_auth)
  vek_test(mirror_auth_win_test ${CMAKE_CURRENT_LIST_DIR}/mirror_auth_win_test.cpp LIBS vek_mirror_auth LABELS wine)
endif()
# The server window's side of an exchange: the block a message names, and the mirror's cache of it.
if(TARGET vek_simserver)
  vek_test(exchange_block_win_test ${CMAKE_CURRENT_LIST_DIR}/exchange_block_win_test.cpp LIBS vek_simserver LABELS wine)
endif()
# The stand-in's and the mirror's server window.
if(TARGET vek_simserver)
  vek_test(status_window_win_test ${CMAKE_CURRENT_LIST_DIR}/status_window_win_test.cpp LIBS vek_simserver LABELS wine)
endif()
