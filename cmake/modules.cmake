# Helpers that keep each module's build declaration next to its sources.
#   tm_library(name SOURCES a.cpp ... DEPS other_lib ...)
#   tm_program(name SOURCES main.cpp ... DEPS ...)
#   tm_test(name SOURCES x_test.cpp ... DEPS ... [LABELS e2e])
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

macro(tm_library name)
  cmake_parse_arguments(TML "" "" "SOURCES;DEPS" ${ARGN})
  _tm_abs(_tml_src ${TML_SOURCES})
  add_library(${name} STATIC ${_tml_src})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${TML_DEPS})
endmacro()

macro(tm_program name)
  cmake_parse_arguments(TMP "" "" "SOURCES;DEPS" ${ARGN})
  _tm_abs(_tmp_src ${TMP_SOURCES})
  add_executable(${name} ${_tmp_src})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${TMP_DEPS})
endmacro()

# The Unix socket of the moto peer's fork server (tests/support/moto.cmake).
set(TM_MOTO_FORK_SERVER ${CMAKE_BINARY_DIR}/moto-fork.sock)

macro(tm_test name)
  cmake_parse_arguments(TMT "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  _tm_abs(_tmt_src ${TMT_SOURCES})
  add_executable(${name} ${_tmt_src})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${TMT_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${_tm_test_options})
  target_precompile_headers(${name} REUSE_FROM tm_pch_tests)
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
