if(TARGET vek AND TARGET standin)
  vek_e2e_test(e2e_exits test_exits.py)
endif()
