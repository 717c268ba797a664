# The one rule for a failed accept.
vek_test(net_accept_rule_test ${CMAKE_CURRENT_LIST_DIR}/net_accept_rule_test.cpp LIBS vek_net_rule LABELS native)
