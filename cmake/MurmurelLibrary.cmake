# murmurel_library(<target>
#   [AUTOMOC]
#   [LIBS <link libraries...>]
#   [TEST_LIBS <extra libraries for the tests...>]
#   [FOLDERS <subfolders...>]
#   [TEST_PCH_HOST <target>]
#   [SYSTEM_TEST_PROPERTIES <CTest properties of every system test...>]
#   [DESKTOP_FOCUS_SYSTEM_TESTS <system test files...>])
#
# Builds one library from the .cpp files of the calling folder (or of the FOLDERS
# below it, for a library spread over several), leaving out tests.
# Tests sit beside their code, all in one test program, <target>_tests; the name of a
# test's file gives the CTest label of its suite:
#   *_test.cpp         -> label "unit" (needs nothing)
#   *_system_test.cpp  -> label "system" (real processes or private services)
#   DESKTOP_FOCUS_SYSTEM_TESTS -> a program of their own, <target>_desktop_focus_system_tests:
#                         system tests that move the focus of the shared desktop's
#                         display; they never run beside another test holding the
#                         CTest resource lock murmurel_desktop_focus.
# TEST_PCH_HOST names the host of the test programs' precompiled header when they need
# one of their own (see murmurel_test_pch_host).
# AUTOMOC runs Qt's moc over the library and its test programs (see murmurel_automoc).
function(murmurel_library target)
  cmake_parse_arguments(ARG "AUTOMOC" "TEST_PCH_HOST" "LIBS;TEST_LIBS;FOLDERS;SYSTEM_TEST_PROPERTIES;DESKTOP_FOCUS_SYSTEM_TESTS" ${ARGN})
  set(automoc "")
  if(ARG_AUTOMOC)
    set(automoc AUTOMOC)
  endif()
  if(ARG_FOLDERS)
    set(all_sources "")
    foreach(folder IN LISTS ARG_FOLDERS)
      file(GLOB folder_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp")
      list(APPEND all_sources ${folder_sources})
    endforeach()
  else()
    file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  set(lib_sources "")
  set(test_sources "")
  set(focus_sources "")
  list(TRANSFORM ARG_DESKTOP_FOCUS_SYSTEM_TESTS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
  foreach(src IN LISTS all_sources)
    if(src IN_LIST ARG_DESKTOP_FOCUS_SYSTEM_TESTS)
      list(APPEND focus_sources "${src}")
    elseif(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    murmurel_unity_build(${target})
    if(ARG_AUTOMOC)
      murmurel_automoc(${target})
    endif()
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  else()
    # Headers only so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${ARG_LIBS})
  endif()

  if(MURMUREL_BUILD_TESTS)
    if(test_sources)
      murmurel_test_executable(${target}_tests ${automoc} SOURCES ${test_sources} LIBS ${target} ${ARG_TEST_LIBS}
                               PCH_HOST ${ARG_TEST_PCH_HOST}
                               SYSTEM_TEST_PROPERTIES ${ARG_SYSTEM_TEST_PROPERTIES})
    endif()
    if(focus_sources)
      murmurel_test_executable(${target}_desktop_focus_system_tests ${automoc} SOURCES ${focus_sources}
                               LIBS ${target} ${ARG_TEST_LIBS} PCH_HOST ${ARG_TEST_PCH_HOST}
                               SYSTEM_TEST_PROPERTIES RESOURCE_LOCK murmurel_desktop_focus ${ARG_SYSTEM_TEST_PROPERTIES})
    endif()
  endif()
endfunction()

# Unity builds: the compiler reads the headers a library's or a test program's files
# share, and instantiates the templates they use, once per batch of files instead of
# once per file. Batches of up to 32 (most targets are one batch) share far more than
# batches of 8 did, and a 2-core machine still has a dozen independent targets to share
# out; the price is that changing one file recompiles its whole batch. A batch is one
# translation unit, so a file's
# anonymous namespace, using-directives and macros are seen by the files after it in
# its batch: keep helpers that several files need in one shared place, and name-scope
# the rest. Switch it off (-DMURMUREL_UNITY_BUILD=OFF) to see a compile error at the
# place of its own file, or to check a file alone for the headers it forgets.
option(MURMUREL_UNITY_BUILD "Compile libraries and test programs in batches of files" ON)
set(MURMUREL_UNITY_BATCH_SIZE 32 CACHE STRING "Most source files per unity batch")

# Makes `target` a unity build where MURMUREL_UNITY_BUILD is on. A file that must stay
# a translation unit of its own (hand-tuned numeric code whose optimisation must not
# depend on its neighbours) sets the source property SKIP_UNITY_BUILD_INCLUSION.
function(murmurel_unity_build target)
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ${MURMUREL_UNITY_BUILD}
    UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${MURMUREL_UNITY_BATCH_SIZE})
  # Sized once the folder has added all of the target's files.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _murmurel_balance_unity_batches [[${target}]])")
endfunction()

# Splits a target's files into batches of equal size rather than full batches and a
# remainder: as many batches as before, so the headers are parsed as often, but the
# longest batch is shorter. The test programs that link the most libraries start last,
# and their longest batch was what a build waited for at its end (e.g. 49 files as 32
# and 17).
function(_murmurel_balance_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  set(count 0)
  foreach(source IN LISTS sources)
    get_source_file_property(skipped "${source}" SKIP_UNITY_BUILD_INCLUSION)
    if(source MATCHES "\\.(cpp|cc|cxx)$" AND NOT skipped)
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR batches "(${count} + ${MURMUREL_UNITY_BATCH_SIZE} - 1) / ${MURMUREL_UNITY_BATCH_SIZE}")
  math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
endfunction()

# Lookups of objects by class (findChild, findChildren, qobject_cast) compare
# meta-objects: a class that code or a test looks up by type carries Q_OBJECT, or the
# lookup matches its Qt base and hands back objects of other classes. moc writes the
# meta-objects of the headers beside a target's .cpp files that carry the macro, and of
# a .cpp file that includes its own "<name>.moc". Its output is compiled in one file of
# its own beside the unity batches. src/object_lookup_rules_test.cpp holds the tree to
# it.
function(murmurel_automoc target)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
endfunction()

# Test programs are built for a short build-and-test loop, not for speed: the code
# under test comes optimised from its library, and the test code itself does little.
# Light optimisation and line-table debug info (enough for backtraces) take almost half
# off their compile time. At -Og GCC 12 warns of "maybe uninitialized" values inside
# libstdc++'s stop_token that are not; the warning stays on for the libraries, which
# are built at -O2. Debug builds, the sanitizer presets among them, keep their own flags.
set(MURMUREL_TEST_COMPILE_OPTIONS "-Og;-g1;-Wno-maybe-uninitialized" CACHE STRING
    "Compile options added to test programs in builds other than Debug")

# The compile settings shared by the test programs and the host of their precompiled
# header; the header is only used where they are the same.
function(murmurel_test_compile_settings target)
  target_compile_options(${target} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:${MURMUREL_TEST_COMPILE_OPTIONS}>")
  # ccache caches code built with a precompiled header only when told that the
  # header's macros and time stamps may be trusted.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
                 env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endfunction()

# murmurel_test_program(<exe> <sources...>)
#
# A program only the tests start (a probe, a child process, a scripted peer, another
# application on the test desktop), built with the test programs' settings: what it
# exercises comes optimised from the libraries it links.
function(murmurel_test_program exe)
  add_executable(${exe} ${ARGN})
  murmurel_unity_build(${exe})
  murmurel_test_compile_settings(${exe})
endfunction()

# murmurel_test_pch_host(<host> [LIBS <libraries...>])
#
# A host of the test programs' precompiled GoogleTest header. GCC uses a precompiled
# header only in code built with the same position-independence flags, so programs whose
# libraries add such flags get a host of their own that links the same libraries: Qt
# asks for -fPIC, where every other program is built with -fPIE. The host must be an
# executable like the programs it serves.
function(murmurel_test_pch_host host)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${host} "${PROJECT_SOURCE_DIR}/src/testing/pch_host.cpp")
  target_link_libraries(${host} PRIVATE GTest::gtest ${ARG_LIBS})
  murmurel_test_compile_settings(${host})
  target_precompile_headers(${host} PRIVATE <gtest/gtest.h>)
endfunction()

# murmurel_test_executable(<exe> [AUTOMOC] SOURCES <files...> [LIBS <libraries...>] [PCH_HOST <host>]
#                          [SYSTEM_TEST_PROPERTIES <more CTest properties of its system tests...>])
#
# One GoogleTest program. CTest runs its suites under the label their tests' file names
# give: "system" for *_system_test.cpp, "unit" for the rest. GoogleTest's header comes
# precompiled, once for all test programs (once more for those with a PCH_HOST of their own).
# AUTOMOC: see murmurel_automoc.
function(murmurel_test_executable exe)
  cmake_parse_arguments(ARG "AUTOMOC" "PCH_HOST" "SOURCES;LIBS;SYSTEM_TEST_PROPERTIES" ${ARGN})
  if(NOT ARG_PCH_HOST)
    set(ARG_PCH_HOST murmurel_test_pch_host)
  endif()
  add_executable(${exe} ${ARG_SOURCES})
  murmurel_unity_build(${exe})
  if(ARG_AUTOMOC)
    murmurel_automoc(${exe})
  endif()
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS} murmurel_test_support
                        GTest::gtest GTest::gmock GTest::gtest_main)
  murmurel_test_compile_settings(${exe})
  target_precompile_headers(${exe} REUSE_FROM ${ARG_PCH_HOST})
  murmurel_add_test_suites(${exe}
    PROPERTIES ENVIRONMENT "MURMUREL_TESTDATA_DIR=${MURMUREL_TESTDATA_DIR}"
    SYSTEM_TEST_PROPERTIES ${ARG_SYSTEM_TEST_PROPERTIES})
endfunction()

# The words of a CMake property list as quoted words of a generated CMake file.
function(_murmurel_quoted_words out)
  set(words "")
  foreach(word IN LISTS ARGN)
    string(REPLACE "\\" "\\\\" word "${word}")
    string(REPLACE "\"" "\\\"" word "${word}")
    string(APPEND words " \"${word}\"")
  endforeach()
  set(${out} "${words}" PARENT_SCOPE)
endfunction()

# murmurel_add_test_suites(<exe> [PROPERTIES <CTest properties...>]
#                          [SYSTEM_TEST_PROPERTIES <more CTest properties of its system suites...>])
#
# Registers each GoogleTest suite of <exe> as one CTest test named after the suite,
# running the suite's tests in one process (`<exe> --gtest_filter=<suite>.*`), labelled
# "system" when its tests are in *_system_test.cpp files and "unit" otherwise (a suite
# with tests in both fails the build). Starting a process costs this program tens of
# milliseconds, more than most of its tests take; one process per test spent most of a
# test run starting programs. The suites are listed when <exe> is linked, so a new test
# needs no CMake run. One test stays one command away: `<exe> --gtest_filter=<suite>.<test>`.
function(murmurel_add_test_suites exe)
  cmake_parse_arguments(ARG "" "" "PROPERTIES;SYSTEM_TEST_PROPERTIES" ${ARGN})
  set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_include.cmake")
  add_custom_command(TARGET ${exe} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DTEST_PROGRAM=$<TARGET_FILE:${exe}>" "-DSUITES_FILE=${suites_file}"
            -P "${PROJECT_SOURCE_DIR}/cmake/MurmurelListTestSuites.cmake"
    BYPRODUCTS "${suites_file}"
    VERBATIM)
  # A changed listing script relinks the program, so that its suites are listed anew.
  set_property(TARGET ${exe} APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/MurmurelListTestSuites.cmake")
  _murmurel_quoted_words(unit_properties LABELS unit ${ARG_PROPERTIES})
  _murmurel_quoted_words(system_properties LABELS system ${ARG_PROPERTIES} ${ARG_SYSTEM_TEST_PROPERTIES})
  # GoogleTest's summary when every test that ran was skipped, written as the quoted
  # word of the generated file: the suite shows as skipped. A failure, or a crash
  # before the summary, leaves it failed.
  set(all_skipped [=[\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n?)*$]=])
  file(GENERATE OUTPUT "${include_file}" CONTENT
"# Lists an older listing or another program's file left behind must not count.
unset(murmurel_unit_test_suites)
unset(murmurel_system_test_suites)
if(EXISTS \"${suites_file}\")
  include(\"${suites_file}\")
endif()
if(DEFINED murmurel_unit_test_suites AND DEFINED murmurel_system_test_suites)
  foreach(suite IN LISTS murmurel_unit_test_suites)
    add_test(\"\${suite}\" \"$<TARGET_FILE:${exe}>\" \"--gtest_filter=\${suite}.*\")
    set_tests_properties(\"\${suite}\" PROPERTIES${unit_properties}
      SKIP_REGULAR_EXPRESSION \"${all_skipped}\")
  endforeach()
  foreach(suite IN LISTS murmurel_system_test_suites)
    add_test(\"\${suite}\" \"$<TARGET_FILE:${exe}>\" \"--gtest_filter=\${suite}.*\")
    set_tests_properties(\"\${suite}\" PROPERTIES${system_properties}
      SKIP_REGULAR_EXPRESSION \"${all_skipped}\")
  endforeach()
else()
  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
