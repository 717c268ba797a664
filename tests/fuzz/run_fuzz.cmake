# Runs one fuzz target for a bounded time on a fresh copy of its seed corpus.
#   cmake -DFUZZER=prog -DSEEDS=dir -DSCRATCH=dir -DSECONDS=n [-DOPTIONS=opt;...] -P run_fuzz.cmake
# New inputs the fuzzer finds go to SCRATCH/corpus; a crashing input is kept in SCRATCH/crashes.
foreach(var FUZZER SEEDS SCRATCH SECONDS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_fuzz.cmake: ${var} not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}/corpus" "${SCRATCH}/crashes")
file(GLOB seeds "${SEEDS}/*")
if(NOT seeds)
  message(FATAL_ERROR "run_fuzz.cmake: no seeds in ${SEEDS}")
endif()
file(COPY ${seeds} DESTINATION "${SCRATCH}/corpus")

execute_process(
  COMMAND "${FUZZER}" -max_total_time=${SECONDS} -timeout=10 -print_final_stats=1 ${OPTIONS}
          "-artifact_prefix=${SCRATCH}/crashes/" "${SCRATCH}/corpus"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); the input is in ${SCRATCH}/crashes")
endif()
