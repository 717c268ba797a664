# The socket layer and the event loop over real Winsock.
vek_test(net_win_test ${CMAKE_CURRENT_LIST_DIR}/net_win_test.cpp LIBS vek_net LABELS wine)
