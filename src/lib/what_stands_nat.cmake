tm_library(tm_what_stands_nat
  SOURCES what_stands_nat.cpp
  DEPS tm_package tm_aws)
