tm_library(tm_kept_addresses
  SOURCES kept_addresses.cpp
  DEPS tm_package tm_aws tm_direct_road)
