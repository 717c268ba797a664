# Crowds of strangers from many loopback addresses against the source, its mirrors and its web
# gauge: stand-in and source in one Wine prefix, an established mirror and its gauge in another,
# a mirror that connects anew in a third.
if(TARGET vek_traced AND TARGET standin AND TARGET mirror)
  vek_e2e_test(e2e_crowd test_crowd.py)
endif()
