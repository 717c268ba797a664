# The documents' command lines against the programs' own option readers and the scripts' --check.
vek_test(doc_commands_test ${CMAKE_CURRENT_LIST_DIR}/doc_commands_test.cpp
         LIBS vek_mirror_options vek_standin_core LABELS native)
target_compile_definitions(doc_commands_test PRIVATE VEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
