# Script mode, run after a test executable is linked: lists its test suites
# and writes one CTest test per suite into OUTPUT, each running the
# executable once with --gtest_filter=SUITE.*.
#
# One process per suite rather than per test case: a suite's SetUpTestSuite
# (such as starting the emulator) runs once for all its cases instead of once
# per case, and under the sanitizers a process start costs a great deal.
# The test's name is TARGET.SUITE; a failing case is named in the output
# that `ctest --output-on-failure` shows ("[  FAILED  ] Suite.Case").
#
# Inputs: EXECUTABLE, TARGET, OUTPUT, TIMEOUT, ENVIRONMENT (a ;-list).
execute_process(
  COMMAND "${EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_error
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}${listing_error}")
endif()

# Suites are the lines that start without white space and end with "."
# ("Suite." or "Prefix/Suite." for parameterised ones, possibly followed by
# a "# TypeParam = ..." comment).
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)

set(script "# Written by cmake/yorv_add_suites.cmake from ${EXECUTABLE}\n")
foreach(suite IN LISTS suites)
  set(name "${TARGET}.${suite}")
  string(APPEND script
    "add_test([=[${name}]=] [=[${EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n"
    "set_tests_properties([=[${name}]=] PROPERTIES TIMEOUT ${TIMEOUT}"
    " ENVIRONMENT [=[${ENVIRONMENT}]=])\n")
endforeach()
file(WRITE "${OUTPUT}" "${script}")
