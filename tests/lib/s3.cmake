tm_test(s3_test
  SOURCES s3_test.cpp
  DEPS tm_s3 tm_moto tm_testsupport)

tm_test(s3_e2e_test
  SOURCES s3_e2e_test.cpp
  DEPS tm_mode_e2e tm_s3
  LABELS e2e)
add_dependencies(s3_e2e_test trelmark)

tm_test(s3_serial_test
  SOURCES s3_serial_test.cpp
  DEPS tm_s3 tm_moto tm_testsupport)

tm_test(s3_lock_test
  SOURCES s3_lock_test.cpp
  DEPS tm_s3_lock tm_moto tm_testsupport)

tm_test(s3_object_test
  SOURCES s3_object_test.cpp
  DEPS tm_s3_object tm_moto tm_testsupport)
