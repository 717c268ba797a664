# The gauge on a second PC: stand-in and source in one Wine prefix, mirror and gauge in another.
if(TARGET vek_traced AND TARGET standin AND TARGET mirror)
  vek_e2e_test(e2e_mirror test_mirror.py)
endif()
