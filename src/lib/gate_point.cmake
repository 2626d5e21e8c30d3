tm_library(tm_gate_point
  SOURCES gate_point.cpp
  DEPS tm_package tm_aws)
