if(TARGET vek)
  vek_e2e_test(e2e_desktop test_desktop.py)
endif()
