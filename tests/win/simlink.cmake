# The simulator link client against the simulator stand-in, each in its own process. The
# stand-in is copied next to the test programs, where they look for it.
foreach(test simlink_win_test standin_win_test)
  vek_test(${test} ${CMAKE_CURRENT_LIST_DIR}/${test}.cpp LIBS vek_simlink vek_win_test_support LABELS wine)
  add_dependencies(${test} standin)
  add_custom_command(TARGET ${test} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:standin> $<TARGET_FILE_DIR:${test}>)
endforeach()

# The tests that check a block name is free, each run once more in a process started with atoms
# of its own block names already in the global table, as an earlier process of the same id can
# leave them under Wine.
add_executable(plant_stale_atoms ${CMAKE_CURRENT_LIST_DIR}/plant_stale_atoms.cpp)
vek_strict(plant_stale_atoms)
foreach(case SimLinkWithoutServer.OpenAcquiresNothingAndTheOtherOperationsAnswerNotOpen
    SimLinkOpen.NamesEveryBlockWithTheNextCounterAndCloseReleasesIt
    SimLinkOpen.ANameInUseFailsWithMappingFailedAndReleasesTheAtom
    OpenLink.AbandonAtExitDeletesTheAtomOnceEvenWhileAnExchangeIsStuck)
  add_test(NAME StaleAtoms.${case} COMMAND plant_stale_atoms $<TARGET_FILE:simlink_win_test> --gtest_filter=${case})
  set_tests_properties(StaleAtoms.${case} PROPERTIES LABELS wine TIMEOUT 300)
endforeach()
