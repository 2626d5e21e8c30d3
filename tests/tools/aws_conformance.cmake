tm_test(aws_conformance_test
  SOURCES aws_conformance_test.cpp
  DEPS tm_moto tm_testsupport tm_package
  LABELS e2e)
add_dependencies(aws_conformance_test awscall)
