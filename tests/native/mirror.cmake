# The mirror's wire format.
vek_test(mirror_frame_test ${CMAKE_CURRENT_LIST_DIR}/mirror_frame_test.cpp LIBS vek_mirror_frame LABELS native)
