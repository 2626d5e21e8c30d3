tm_test(lib_aws_moto_test
  SOURCES lib_aws_moto_test.cpp
  DEPS tm_lib_aws tm_moto tm_testsupport
  LABELS moto)
