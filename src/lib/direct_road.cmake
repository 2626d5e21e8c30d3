tm_library(tm_direct_road
  SOURCES direct_road_controller.cpp direct_road_ec2.cpp direct_road_backup.cpp road_record.cpp road_backups.cpp
    run_look.cpp
  DEPS tm_package tm_aws tm_lib_aws tm_controller tm_failure_kind tm_ec2_change tm_exitgate_backup tm_what_stands_nat tm_gate_point)
