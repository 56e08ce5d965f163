# Run after a test program is linked: asks it for its GoogleTest suites and writes
# their names, one CMake list, where the program's CTest include file reads them.
#   cmake -D TEST_PROGRAM=<program> -D SUITES_FILE=<file> -P MurmurelListTestSuites.cmake
if(NOT TEST_PROGRAM OR NOT SUITES_FILE)
  message(FATAL_ERROR "TEST_PROGRAM and SUITES_FILE must be set")
endif()
file(REMOVE "${SUITES_FILE}")
execute_process(COMMAND "${TEST_PROGRAM}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result
                TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_PROGRAM} could not list its tests (${result}):\n${listing}${errors}")
endif()

# A suite is a line that starts in the first column and ends its name with a dot
# ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."); its tests follow, indented.
set(suites "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ .#]+)\\.( .*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${TEST_PROGRAM} lists no tests:\n${listing}")
endif()
file(WRITE "${SUITES_FILE}" "set(murmurel_test_suites \"${suites}\")\n")
