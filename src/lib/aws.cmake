tm_library(tm_lib_aws
  SOURCES aws.cpp
  DEPS tm_aws tm_package)
