# murmurel_library(<target>
#   [LIBS <link libraries...>]
#   [TEST_LIBS <extra libraries for the tests...>])
#
# Builds one library from the .cpp files of the calling folder, leaving out tests.
# Tests sit beside their code:
#   *_test.cpp         -> <target>_tests,        CTest label "unit"
#   *_system_test.cpp  -> <target>_system_tests, CTest label "system"
#                         (real processes or private services)
function(murmurel_library target)
  cmake_parse_arguments(ARG "" "" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_sources "")
  set(unit_sources "")
  set(system_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_system_test\\.cpp$")
      list(APPEND system_sources "${src}")
    elseif(src MATCHES "_test\\.cpp$")
      list(APPEND unit_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  else()
    # Headers only so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${ARG_LIBS})
  endif()

  if(MURMUREL_BUILD_TESTS)
    if(unit_sources)
      murmurel_test_executable(${target}_tests unit SOURCES ${unit_sources} LIBS ${target} ${ARG_TEST_LIBS})
    endif()
    if(system_sources)
      murmurel_test_executable(${target}_system_tests system SOURCES ${system_sources} LIBS ${target} ${ARG_TEST_LIBS})
    endif()
  endif()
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

# murmurel_test_executable(<exe> <label> SOURCES <files...> [LIBS <libraries...>])
#
# One GoogleTest program whose tests CTest discovers under <label> ("unit" or "system").
# GoogleTest's header comes precompiled, once for all test programs.
function(murmurel_test_executable exe label)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS} murmurel_test_support
                        GTest::gtest GTest::gmock GTest::gtest_main)
  murmurel_test_compile_settings(${exe})
  target_precompile_headers(${exe} REUSE_FROM murmurel_test_pch_host)
  gtest_discover_tests(${exe}
    PROPERTIES LABELS ${label}
               ENVIRONMENT "MURMUREL_TESTDATA_DIR=${MURMUREL_TESTDATA_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()
