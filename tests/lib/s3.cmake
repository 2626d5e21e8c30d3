tm_test(s3_test
  SOURCES s3_test.cpp
  DEPS tm_s3 tm_moto tm_testsupport)
