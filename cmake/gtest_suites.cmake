# Writes OUT: one ctest entry per GoogleTest suite of the program EXE, each running the suite's
# tests in one process, named "<library>:<suite>" (two programs may hold suites of one name).
# Run after EXE is linked.
get_filename_component(prog "${EXE}" NAME)
string(REGEX REPLACE "_tests$" "" prog "${prog}")
execute_process(COMMAND "${EXE}" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc})")
endif()
# COSTS: lines "<name> <seconds>" of the long suites, which ctest then starts first.
set(costs "")
if(COSTS AND EXISTS "${COSTS}")
  file(STRINGS "${COSTS}" costs REGEX "^[^# ]+ [0-9]+$")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and their first word ends with a dot.
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "^DISABLED_")
      set(name "${prog}:${suite}")
      set(cost "")
      foreach(row IN LISTS costs)
        if(row MATCHES "^([^ ]+) ([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL name)
          set(cost " COST ${CMAKE_MATCH_2}")
        endif()
      endforeach()
      string(APPEND script "add_test([=[${name}]=] \"${EXE}\" [=[--gtest_filter=${suite}.*]=])\n"
                           "set_tests_properties([=[${name}]=] PROPERTIES TIMEOUT ${TIMEOUT}${cost})\n")
    endif()
  endif()
endforeach()
file(WRITE "${OUT}" "${script}")
