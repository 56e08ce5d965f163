# Run after a test program is linked: asks it for its GoogleTest suites and writes their
# names, as two CMake lists, where the program's CTest include file reads them:
# murmurel_system_test_suites (tests in *_system_test.cpp files) and
# murmurel_unit_test_suites (the rest).
#   cmake -D TEST_PROGRAM=<program> -D SUITES_FILE=<file> -P MurmurelListTestSuites.cmake
if(NOT TEST_PROGRAM OR NOT SUITES_FILE)
  message(FATAL_ERROR "TEST_PROGRAM and SUITES_FILE must be set")
endif()
file(REMOVE "${SUITES_FILE}")
set(listing_file "${SUITES_FILE}.json")
file(REMOVE "${listing_file}")
# GoogleTest writes its listing as JSON, with the file of every test.
execute_process(COMMAND "${TEST_PROGRAM}" --gtest_list_tests "--gtest_output=json:${listing_file}"
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result
                TIMEOUT 60)
if(NOT result EQUAL 0 OR NOT EXISTS "${listing_file}")
  message(FATAL_ERROR "${TEST_PROGRAM} could not list its tests (${result}):\n${output}${errors}")
endif()
file(READ "${listing_file}" listing)
file(REMOVE "${listing_file}")

set(unit_suites "")
set(system_suites "")
string(JSON suite_count ERROR_VARIABLE json_error LENGTH "${listing}" testsuites)
if(json_error OR suite_count EQUAL 0)
  message(FATAL_ERROR "${TEST_PROGRAM} lists no tests: ${json_error}")
endif()
math(EXPR last "${suite_count} - 1")
foreach(index RANGE ${last})
  string(JSON suite GET "${listing}" testsuites ${index} name)
  string(JSON tests GET "${listing}" testsuites ${index} testsuite)
  # The files of the suite's tests; a test name cannot hold a quote, a file name in
  # GoogleTest's JSON has its quotes escaped.
  string(REGEX MATCHALL "\"file\" *: *\"([^\"\\\\]|\\\\.)*\"" files "${tests}")
  set(kinds "")
  foreach(file IN LISTS files)
    if(file MATCHES "_system_test\\.cpp\"$")
      list(APPEND kinds system)
    else()
      list(APPEND kinds unit)
    endif()
  endforeach()
  list(REMOVE_DUPLICATES kinds)
  list(LENGTH kinds kind_count)
  if(kind_count GREATER 1)
    message(FATAL_ERROR "Suite ${suite} of ${TEST_PROGRAM} has tests in *_system_test.cpp and in "
                        "other files; a suite runs under one label: give one of them another name")
  endif()
  if(kinds STREQUAL "system")
    list(APPEND system_suites "${suite}")
  else()
    list(APPEND unit_suites "${suite}")
  endif()
endforeach()
file(WRITE "${SUITES_FILE}"
  "set(murmurel_unit_test_suites \"${unit_suites}\")\n"
  "set(murmurel_system_test_suites \"${system_suites}\")\n")
