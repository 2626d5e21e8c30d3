tm_library(tm_ec2_change
  SOURCES ec2_change.cpp
  DEPS tm_aws tm_package)
