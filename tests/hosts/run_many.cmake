# Runs a host program many times: each run must end by itself, within
# TIMEOUT seconds, with status 0. A hang at exit shows as a time-out.
#   cmake -DHOST=<program> [-DEMULATOR=wine] [-DARGS=a;b] -DRUNS=<n> -DTIMEOUT=<s> -P run_many.cmake
foreach(run RANGE 1 ${RUNS})
  execute_process(COMMAND ${EMULATOR} ${HOST} ${ARGS}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT ${TIMEOUT})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "run ${run} of ${RUNS} of ${HOST}: ${status}\n${output}")
  endif()
endforeach()
message(STATUS "${RUNS} runs of ${HOST} ended by themselves with status 0")
