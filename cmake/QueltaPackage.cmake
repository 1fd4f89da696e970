# quelta_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Declares the package in the current directory: a static library `quelta_<name>`
# built from every *.cpp here except *_test.cpp, and, when tests are on, one test
# executable `<name>_test` built from the *_test.cpp files, registered with ctest.
# Headers are included by path from the source root: #include "pkg/utils/json.h".
function(quelta_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  set(lib quelta_${name})
  if(sources)
    add_library(${lib} STATIC ${sources})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  if(QUELTA_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name}_test)
  endif()
endfunction()

# quelta_conformance_test(<name> <source> [DEPS <targets>...])
#
# When tests are on, a test executable `<name>_conformance_test` from `<source>`
# (relative to the current directory), registered with ctest as
# `<name>_conformance` under the label `conformance`. Such a test reads public
# test data kept outside the tree (../shared/conformance from the source root,
# or QUELTA_CONFORMANCE_DIR) and skips when it is absent.
function(quelta_conformance_test name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT QUELTA_TESTS)
    return()
  endif()
  add_executable(${name}_conformance_test ${source})
  target_link_libraries(${name}_conformance_test PRIVATE ${ARG_DEPS} GTest::gtest_main)
  target_compile_definitions(${name}_conformance_test PRIVATE QUELTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name}_conformance COMMAND ${name}_conformance_test)
  # ctest reports a run without the data as skipped, not as passed.
  set_tests_properties(${name}_conformance PROPERTIES LABELS conformance SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()
