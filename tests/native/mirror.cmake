# The mirror's wire format, its command line and the source's admission rules.
vek_test(mirror_frame_test ${CMAKE_CURRENT_LIST_DIR}/mirror_frame_test.cpp LIBS vek_mirror_protocol LABELS native)
vek_test(mirror_options_test ${CMAKE_CURRENT_LIST_DIR}/mirror_options_test.cpp LIBS vek_mirror_options vek_version LABELS native)
vek_test(mirror_session_test ${CMAKE_CURRENT_LIST_DIR}/mirror_session_test.cpp LIBS vek_mirror_protocol LABELS native)
vek_test(mirror_admission_test ${CMAKE_CURRENT_LIST_DIR}/mirror_admission_test.cpp LIBS vek_mirror_admission LABELS native)
