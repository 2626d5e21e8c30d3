tm_library(tm_s3_object
  SOURCES s3_object.cpp
  DEPS tm_aws tm_package)
