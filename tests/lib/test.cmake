tm_test(test_module_test
  SOURCES test_module_test.cpp
  DEPS tm_conntest tm_testsupport)
