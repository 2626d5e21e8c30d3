tm_test(cloud_login_test
  SOURCES cloud_login_test.cpp
  DEPS tm_cloud_login tm_moto tm_testsupport)
