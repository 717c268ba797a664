if(TARGET vek_traced AND TARGET standin)
  vek_e2e_test(e2e_faults test_faults.py)
  vek_e2e_test(e2e_cycle test_cycle.py)
endif()
