# The web gauge's rules: routes, token, the stream's pacing and events, its options.
vek_test(web_policy_test ${CMAKE_CURRENT_LIST_DIR}/web_policy_test.cpp LIBS vek_web_policy LABELS native)

# The web gauge's door: the request line and token check, the budgets of connections that have
# not shown the token, the refusals' log limit and the head without its Range lines.
vek_test(web_door_test ${CMAKE_CURRENT_LIST_DIR}/web_door_test.cpp LIBS vek_web_door LABELS native)

# The tablet's address as a QR code: the cells with their quiet zone.
vek_test(tablet_code_test ${CMAKE_CURRENT_LIST_DIR}/tablet_code_test.cpp LIBS vek_tablet_code LABELS native)
