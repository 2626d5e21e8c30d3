# Helpers that keep each module's build declaration next to its sources.
#   tm_library(name SOURCES a.cpp ... DEPS other_lib ... [APART a.cpp ...])
#   tm_program(name SOURCES main.cpp ... DEPS ...)
#   tm_test(name SOURCES x_test.cpp ... DEPS ... [LABELS e2e] [APART x_test.cpp ...])
# SOURCES are relative to the fragment's folder.

function(_tm_abs out)
  set(result)
  foreach(s ${ARGN})
    if(IS_ABSOLUTE ${s})
      list(APPEND result ${s})
    else()
      list(APPEND result ${CMAKE_CURRENT_LIST_DIR}/${s})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Test files compile at -Og, a third to a half quicker than at -O2; the code
# they exercise (libraries, programs, peers) keeps the build's level. They
# share one precompiled test framework and JSON library, compiled once.
set(_tm_test_options -Og)
add_library(tm_pch_tests OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
target_precompile_headers(tm_pch_tests PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <string> <vector>)
target_link_libraries(tm_pch_tests PRIVATE GTest::gtest GTest::gmock)
target_compile_options(tm_pch_tests PRIVATE ${_tm_test_options})

# A unity build compiles a library's sources in batches of up to eight, one
# file each: the headers they share are read, and the templates they use
# compiled, once a batch instead of once a file (a fresh build of the
# libraries takes about half the CPU). An edit then recompiles its whole
# batch, so only CI (scripts/test.sh) builds this way by default.
option(TRELMARK_UNITY_BUILD "Compile each library's sources in batches (unity build)" OFF)

# Batches the target's sources (absolute) in a unity build, but for those
# named apart (relative to the fragment's folder).
function(_tm_unity target sources apart)
  _tm_abs(apart ${apart})
  set(batched ${sources})
  if(apart)
    list(REMOVE_ITEM batched ${apart})
    set_source_files_properties(${apart} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  # A batch of one file gains nothing.
  list(LENGTH batched count)
  if(TRELMARK_UNITY_BUILD AND count GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  endif()
endfunction()

# APART names sources of SOURCES that a unity build compiles on their own:
# each defines a file-local helper under a name another file of the library
# uses too, or opens a namespace for the rest of its file (using namespace),
# which in a batch would reach the files after it.
macro(tm_library name)
  cmake_parse_arguments(TML "" "" "SOURCES;DEPS;APART" ${ARGN})
  _tm_abs(_tml_src ${TML_SOURCES})
  add_library(${name} STATIC ${_tml_src})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${TML_DEPS})
  _tm_unity(${name} "${_tml_src}" "${TML_APART}")
endmacro()

macro(tm_program name)
  cmake_parse_arguments(TMP "" "" "SOURCES;DEPS" ${ARGN})
  _tm_abs(_tmp_src ${TMP_SOURCES})
  add_executable(${name} ${_tmp_src})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${TMP_DEPS})
endmacro()

# Test code outside a test (the tests' own support libraries) compiles as the
# tests do: at -Og, with the precompiled test framework.
macro(tm_test_code name)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
  target_compile_options(${name} PRIVATE ${_tm_test_options})
  target_precompile_headers(${name} REUSE_FROM tm_pch_tests)
endmacro()

# The Unix socket of the moto peer's fork server (tests/support/moto.cmake).
set(TM_MOTO_FORK_SERVER ${CMAKE_BINARY_DIR}/moto-fork.sock)

# A test of several files compiles them in batches too (same APART rule): each
# file of its own would load the precompiled framework and parse the shared
# headers again.
macro(tm_test name)
  cmake_parse_arguments(TMT "" "" "SOURCES;DEPS;LABELS;APART" ${ARGN})
  _tm_abs(_tmt_src ${TMT_SOURCES})
  add_executable(${name} ${_tmt_src})
  _tm_unity(${name} "${_tmt_src}" "${TMT_APART}")
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${TMT_DEPS} tm_test_cpu GTest::gtest_main)
  tm_test_code(${name})
  target_compile_definitions(${name} PRIVATE
    TM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TM_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TM_PYTHON="${TRELMARK_PYTHON}")
  set(_tmt_labels unit)
  if(TMT_LABELS)
    set(_tmt_labels ${TMT_LABELS})
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${_tmt_labels}" FIXTURES_REQUIRED moto_fork_server
    DISCOVERY_TIMEOUT 60)
endmacro()
