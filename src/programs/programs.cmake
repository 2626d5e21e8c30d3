tm_library(tm_argparse
  SOURCES argparse.cpp trelmark_options.cpp
  DEPS tm_package)

tm_library(tm_trelmark_main
  SOURCES trelmark_main.cpp direct_road_main.cpp road.cpp road_options.cpp road_plan.cpp road_rerun_checks.cpp road_phases.cpp
  DEPS tm_argparse tm_mode_handler_base tm_mode_steps tm_core tm_sharedkit tm_lib_aws tm_direct_road tm_exitgate_backup tm_kept_addresses tm_ec2_change tm_gates tm_nat_routes tm_s3 tm_what_stands tm_package
  APART direct_road_main.cpp)

tm_library(tm_registrations
  SOURCES registrations.cpp
  DEPS tm_mode_modules tm_history tm_save_state tm_exitgate tm_gates tm_way_book tm_spoke tm_way_book_clone tm_conntest)

tm_program(trelmark
  SOURCES trelmark.cpp
  DEPS tm_trelmark_main tm_registrations)

tm_library(tm_rollback
  SOURCES rollback_routes.cpp rollback_controller.cpp rollback_spokes.cpp rollback_backups.cpp
    rollback_main.cpp
  DEPS tm_argparse tm_direct_road tm_kept_addresses tm_exitgate_backup tm_ec2_change tm_gates tm_gone_tables tm_way_book tm_what_stands tm_package)

tm_program(rollback
  SOURCES rollback.cpp
  DEPS tm_rollback)
