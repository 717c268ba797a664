# The server's side of the simulator's protocol, and the stand-in built on it.
vek_test(simserver_test ${CMAKE_CURRENT_LIST_DIR}/simserver_test.cpp LIBS vek_simserver_core LABELS native)
vek_test(standin_test ${CMAKE_CURRENT_LIST_DIR}/standin_test.cpp LIBS vek_standin_core vek_version LABELS native)
