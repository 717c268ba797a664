# The mirror's wire format and its command line.
vek_test(mirror_frame_test ${CMAKE_CURRENT_LIST_DIR}/mirror_frame_test.cpp LIBS vek_mirror_protocol LABELS native)
vek_test(mirror_options_test ${CMAKE_CURRENT_LIST_DIR}/mirror_options_test.cpp LIBS vek_mirror_options LABELS native)
vek_test(mirror_session_test ${CMAKE_CURRENT_LIST_DIR}/mirror_session_test.cpp LIBS vek_mirror_protocol LABELS native)
