# The web gauge: mirror.exe's source serving the dial to headless Chromium, the stand-in behind it.
if(TARGET vek_traced AND TARGET standin AND TARGET mirror)
  vek_e2e_test(e2e_web test_web.py)
endif()

# The source's status window: its lines and its QR code (read with zbarimg, opened in headless
# Chromium), --hidden, and closing it.
if(TARGET standin AND TARGET mirror)
  vek_e2e_test(e2e_source_window test_source_window.py)
endif()
