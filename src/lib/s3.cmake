tm_library(tm_s3
  SOURCES s3.cpp s3_serial.cpp
  DEPS tm_s3_object tm_sharedkit tm_core tm_aws tm_package OpenSSL::Crypto)
