tm_library(tm_cloud_login
  SOURCES cloud_login.cpp
  DEPS tm_core tm_aws)
