tm_test(sharedkit_test
  SOURCES sharedkit_logging_test.cpp sharedkit_banner_test.cpp sharedkit_options_test.cpp sharedkit_guards_test.cpp
  DEPS tm_sharedkit tm_testsupport
  APART sharedkit_logging_test.cpp sharedkit_options_test.cpp sharedkit_guards_test.cpp)
tm_test(sharedkit_moto_test
  SOURCES sharedkit_moto_test.cpp
  DEPS tm_sharedkit tm_moto tm_testsupport
  LABELS e2e)
