tm_library(tm_failure_kind
  SOURCES failure_kind.cpp
  DEPS tm_package tm_aws tm_controller)
