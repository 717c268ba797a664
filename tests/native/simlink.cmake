# The link's state record and result codes.
vek_test(simlink_state_test ${CMAKE_CURRENT_LIST_DIR}/simlink_state_test.cpp LIBS vek_common_types LABELS native)
# The simulator link's request-block records.
vek_test(simlink_records_test ${CMAKE_CURRENT_LIST_DIR}/simlink_records_test.cpp
  LIBS vek_simlink_records LABELS native)
# The freshness rule the source, the mirror and the web gauge share.
vek_test(freshness_test ${CMAKE_CURRENT_LIST_DIR}/freshness_test.cpp LIBS vek_common_types LABELS native)
