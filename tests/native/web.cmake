# The web gauge's rules: routes, token, the stream's pacing and events, its options.
vek_test(web_policy_test ${CMAKE_CURRENT_LIST_DIR}/web_policy_test.cpp LIBS vek_web_policy LABELS native)
