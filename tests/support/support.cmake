# Timing records for scripts/test_timings.sh; every test program links
# tm_test_cpu (cmake/modules.cmake), which records the test's CPU at exit.
add_library(tm_timings STATIC ${CMAKE_CURRENT_LIST_DIR}/timings.cpp)
target_include_directories(tm_timings PUBLIC ${CMAKE_SOURCE_DIR}/tests)
add_library(tm_test_cpu OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_cpu.cpp)
target_link_libraries(tm_test_cpu PUBLIC tm_timings)

tm_library(tm_testsupport
  SOURCES test_support.cpp
  DEPS tm_package tm_timings)
target_include_directories(tm_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests)
tm_test_code(tm_testsupport)
