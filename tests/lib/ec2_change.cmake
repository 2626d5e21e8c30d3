tm_test(ec2_change_moto_test
  SOURCES ec2_change_moto_test.cpp
  DEPS tm_ec2_change tm_moto tm_testsupport
  LABELS moto)
