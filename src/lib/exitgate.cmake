tm_library(tm_exitgate
  SOURCES exitgate.cpp exitgate_cmd.cpp
  DEPS tm_package tm_aws tm_controller tm_sharedkit tm_cloud_login tm_ec2_change tm_exitgate_backup tm_nat_routes tm_kept_addresses tm_what_stands_nat tm_gate_point)
