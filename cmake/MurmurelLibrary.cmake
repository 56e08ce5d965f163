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
    foreach(kind unit system)
      if(kind STREQUAL "unit")
        set(sources ${unit_sources})
        set(exe ${target}_tests)
      else()
        set(sources ${system_sources})
        set(exe ${target}_system_tests)
      endif()
      if(sources)
        add_executable(${exe} ${sources})
        target_link_libraries(${exe} PRIVATE ${target} ${ARG_TEST_LIBS} murmurel_test_support
                              GTest::gtest GTest::gmock GTest::gtest_main)
        gtest_discover_tests(${exe}
          PROPERTIES LABELS ${kind}
                     ENVIRONMENT "MURMUREL_TESTDATA_DIR=${MURMUREL_TESTDATA_DIR}"
          DISCOVERY_TIMEOUT 60)
      endif()
    endforeach()
  endif()
endfunction()
