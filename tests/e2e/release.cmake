if(TARGET vek AND TARGET standin AND TARGET mirror)
  vek_e2e_test(e2e_release test_release.py)
  set_tests_properties(e2e_release PROPERTIES ENVIRONMENT
    "VEK_BUILD=${CMAKE_BINARY_DIR};VEK_SOURCE=${PROJECT_SOURCE_DIR};VEK_DEPS_DIR=${VEK_DEPS_DIR};PYTHONDONTWRITEBYTECODE=1")
endif()
