# The web gauge: mirror.exe's source serving the dial to headless Chromium, the stand-in behind it.
if(TARGET vek_traced AND TARGET standin AND TARGET mirror)
  vek_e2e_test(e2e_web test_web.py)
endif()
