tm_library(tm_testsupport
  SOURCES test_support.cpp
  DEPS tm_package)
target_include_directories(tm_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests)
tm_test_code(tm_testsupport)
