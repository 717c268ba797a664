if(TARGET vek)
  vek_e2e_test(e2e_settings test_settings.py)
endif()
