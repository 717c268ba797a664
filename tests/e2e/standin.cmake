if(TARGET vek_traced AND TARGET standin)
  vek_e2e_test(e2e_standin test_standin.py)
endif()
