# Helpers every component's CMakeLists.txt uses, so that tests, benchmarks and
# fuzzers are declared the same way everywhere.

# nolt_add_test(NAME SOURCES a_test.cpp ... LIBS lib ... [LABELS label ...]
#               [KERNEL_PASS [KERNEL_PASS_FILTER gtest-filter]])
# One GoogleTest binary per folder, registered test by test with CTest.
# Tests run with the source tree as working directory's anchor: NOLT_SOURCE_DIR
# names the repository root, so fixtures under any testdata/ folder resolve.
# KERNEL_PASS registers the tests (those KERNEL_PASS_FILTER keeps) a second
# time, named <test>/kernel, with the daemon's kernel verdicts on; the first
# registration runs them with every flow through the packet queue.
function(nolt_add_test name)
  if(NOLT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "KERNEL_PASS" "KERNEL_PASS_FILTER" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    NOLT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    NOLT_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  gtest_discover_tests(${name} TEST_LIST ${name}_TESTS DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  set(lists ${name}_TESTS)
  if(ARG_KERNEL_PASS)
    set(filter)
    if(DEFINED ARG_KERNEL_PASS_FILTER)
      set(filter TEST_FILTER ${ARG_KERNEL_PASS_FILTER})
    endif()
    gtest_discover_tests(${name} TEST_SUFFIX /kernel TEST_LIST ${name}_KERNEL_TESTS ${filter} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT NOLT_FILTER_PATH=kernel)
    list(APPEND lists ${name}_KERNEL_TESTS)
  elseif(DEFINED ARG_KERNEL_PASS_FILTER)
    message(FATAL_ERROR "nolt_add_test(${name}): KERNEL_PASS_FILTER without KERNEL_PASS")
  endif()
  # Labels (such as `privileged`, for tests that need root) let CTest pick or
  # skip them. They are set once the tests are known: the discovery flattens
  # its property list, which would split "e2e;privileged" into a label and a
  # bogus property that swallows the next one.
  if(ARG_LABELS)
    set(script "")
    foreach(list IN LISTS lists)
      string(APPEND script "if(NOT \"\${${list}}\" STREQUAL \"\")\n"
        "  set_tests_properties(\${${list}} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    endforeach()
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file} "${script}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# nolt_add_bench(NAME SOURCES bench/x_bench.cpp ... LIBS lib ...)
function(nolt_add_bench name)
  if(NOT NOLT_BENCH OR NOLT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
  target_compile_definitions(${name} PRIVATE NOLT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY NOLT_BENCHES ${name})
endfunction()

# nolt_add_fuzzer(NAME SOURCES x_fuzz.cpp LIBS lib ... CORPUS dir)
# Built only with NOLT_FUZZ; tools/fuzz.sh runs each for a bounded time from its corpus.
function(nolt_add_fuzzer name)
  if(NOT NOLT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzzers")
  set_property(GLOBAL APPEND PROPERTY NOLT_FUZZERS "${name} ${ARG_CORPUS}")
endfunction()

# nolt_add_child_components([SKIP name ...])
# Adds every direct subfolder that has a CMakeLists.txt, in name order, so that
# a new component joins its parent folder without editing a shared list.
# Targets resolve at generation time, so the order between siblings is free.
function(nolt_add_child_components)
  cmake_parse_arguments(ARG "" "" "SKIP" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(NOT child IN_LIST ARG_SKIP AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
