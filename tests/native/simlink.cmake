# The simulator link's request-block records.
vek_test(simlink_records_test ${CMAKE_CURRENT_LIST_DIR}/simlink_records_test.cpp
  LIBS vek_simlink_records LABELS native)
vek_test(standin_core_test ${CMAKE_CURRENT_LIST_DIR}/standin_core_test.cpp
  LIBS vek_standin_core LABELS native)
