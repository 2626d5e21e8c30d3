tm_library(tm_gates
  SOURCES gates.cpp
  DEPS tm_gate_point tm_kept_addresses tm_qlv_account tm_core tm_what_stands tm_direct_road tm_spoke tm_cloud_login tm_package tm_aws)
