tm_library(tm_s3_lock
  SOURCES s3_lock.cpp
  DEPS tm_s3_object tm_aws tm_package OpenSSL::Crypto)
