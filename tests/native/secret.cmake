# The secret unit's OS-free part: hex text, the compare, wiping, the key file's text rules.
vek_test(secret_test ${CMAKE_CURRENT_LIST_DIR}/secret_test.cpp LIBS vek_secret LABELS native)
