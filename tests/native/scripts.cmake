# The scripts' rules that a test can show without the machine they prepare: the 32-bit test
# bed's image cache (a failed or cut-short build is never taken for the image, one build at a
# time). Once, in the native run: the 32-bit run would only run the same shell again.
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME vm32_image_cache COMMAND bash ${PROJECT_SOURCE_DIR}/tests/scripts/vm32_image_test.sh)
  set_tests_properties(vm32_image_cache PROPERTIES LABELS native TIMEOUT 300)
endif()
