tm_library(tm_sharedkit
  SOURCES sharedkit.cpp
  DEPS tm_core tm_aws tm_package)
