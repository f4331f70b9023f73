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
  # The programs live in bench/ whichever component declares them.
  _nolt_folder_root(${PROJECT_SOURCE_DIR}/bench bench_root)
  target_include_directories(${name} PRIVATE ${bench_root})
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

# nolt_headers(TARGET [PUBLIC a.h ...] [PRIVATE b.h ...])
# Declares a library's headers. Each list becomes an include root of the
# target's own under the build tree, holding links at the headers' repository
# paths, so an include line reads the same everywhere ("platform/ipc/frame.h")
# but resolves only where it may: PUBLIC headers in the target and whatever
# links it, PRIVATE ones in the target alone. The programs a folder declares
# (tests, fuzzers, benchmarks, probes) also see all of that folder's headers.
function(nolt_headers target)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "nolt_headers(${target}): say PUBLIC or PRIVATE before ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  get_target_property(declared ${target} NOLT_HEADERS_DECLARED)
  if(declared)
    message(FATAL_ERROR "nolt_headers(${target}): the target's headers are declared already")
  endif()
  set_target_properties(${target} PROPERTIES NOLT_HEADERS_DECLARED TRUE)
  # A header in both lists is public (a folder may give PRIVATE all its headers).
  if(ARG_PUBLIC AND ARG_PRIVATE)
    list(REMOVE_ITEM ARG_PRIVATE ${ARG_PUBLIC})
  endif()
  get_target_property(type ${target} TYPE)
  set(public_scope PUBLIC)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(public_scope INTERFACE)
    if(ARG_PRIVATE)
      message(FATAL_ERROR "nolt_headers(${target}): a header-only target has no private headers")
    endif()
  endif()
  if(ARG_PUBLIC)
    _nolt_header_root(${PROJECT_BINARY_DIR}/include/public/${target} "${ARG_PUBLIC}")
    target_include_directories(${target} ${public_scope} ${PROJECT_BINARY_DIR}/include/public/${target})
  endif()
  if(ARG_PRIVATE)
    _nolt_header_root(${PROJECT_BINARY_DIR}/include/private/${target} "${ARG_PRIVATE}")
    target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR}/include/private/${target})
  endif()
endfunction()

# nolt_add_test_support(NAME HEADERS a.h ... [LIBS lib ...])
# Header-only test support that tests of other folders use: linking NAME
# gives them its headers and what those headers need.
function(nolt_add_test_support name)
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  add_library(${name} INTERFACE)
  nolt_headers(${name} PUBLIC ${ARG_HEADERS})
  target_link_libraries(${name} INTERFACE ${ARG_LIBS})
endfunction()

# Fills `root` afresh with links to `headers` (paths relative to the current
# source folder) at their paths relative to the repository.
function(_nolt_header_root root headers)
  file(REMOVE_RECURSE ${root})
  foreach(header IN LISTS headers)
    cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE source)
    if(NOT EXISTS ${source} OR IS_DIRECTORY ${source})
      message(FATAL_ERROR "No header ${source}")
    endif()
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${source} NORMALIZE inside)
    if(NOT inside)
      message(FATAL_ERROR "${source} lies outside the source tree")
    endif()
    cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    cmake_path(GET relative PARENT_PATH folder)
    file(MAKE_DIRECTORY ${root}/${folder})
    file(CREATE_LINK ${source} ${root}/${relative} SYMBOLIC)
  endforeach()
endfunction()

# Sets `out` to an include root holding every header of the source folder
# `folder` (made once per configure).
function(_nolt_folder_root folder out)
  cmake_path(RELATIVE_PATH folder BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
  # One level of roots, so that no folder's root lies inside another's.
  string(REPLACE "/" "." name "${relative}")
  if(name STREQUAL ".")
    set(name top)
  endif()
  set(root ${PROJECT_BINARY_DIR}/include/folder/${name})
  get_property(made GLOBAL PROPERTY NOLT_FOLDER_ROOTS)
  if(NOT root IN_LIST made)
    file(GLOB headers CONFIGURE_DEPENDS ${folder}/*.h)
    _nolt_header_root(${root} "${headers}")
    set_property(GLOBAL APPEND PROPERTY NOLT_FOLDER_ROOTS ${root})
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# nolt_give_programs_their_folders()
# Called once, after every component: each executable sees the headers of
# the folder that declares it, private ones included.
function(nolt_give_programs_their_folders)
  _nolt_programs_of(${PROJECT_SOURCE_DIR})
endfunction()

function(_nolt_programs_of directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      _nolt_folder_root(${directory} root)
      target_include_directories(${target} PRIVATE ${root})
    endif()
  endforeach()
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    _nolt_programs_of(${child})
  endforeach()
endfunction()
