# Test tool, built with the tests and never installed.
tm_program(awscall
  SOURCES awscall.cpp
  DEPS tm_aws tm_package)
