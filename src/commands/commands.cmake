tm_library(tm_mode_handler_base
  SOURCES mode_handler_base.cpp
  DEPS tm_vpc_start tm_core tm_sharedkit tm_cloud_login tm_s3 tm_s3_lock tm_package)

tm_library(tm_pending_step
  SOURCES pending_step.cpp
  DEPS tm_history tm_package)

tm_library(tm_vpc_start
  SOURCES vpc_start.cpp dry_run_preview.cpp
  DEPS tm_mode_steps tm_s3 tm_core tm_cloud_login tm_qlv_account tm_s3_lock tm_sharedkit tm_package)

tm_library(tm_mode_steps
  SOURCES mode_steps.cpp revert_addresses.cpp revert_backups.cpp
  DEPS tm_pending_step tm_core tm_cloud_login tm_direct_road tm_exitgate tm_failure_kind tm_gates tm_kept_addresses tm_spoke tm_what_stands tm_s3 tm_sharedkit tm_span_rating
       tm_way_book tm_history tm_lib_aws tm_package)

tm_library(tm_delete_exitgates_release_eips
  SOURCES delete_exitgates_release_eips.cpp
  DEPS tm_rerun_look tm_mode_handler_base tm_mode_steps tm_core tm_cloud_login tm_s3 tm_exitgate tm_way_book tm_span_rating
       tm_history tm_what_stands tm_gone_tables)

tm_library(tm_exitgate_cleanup
  SOURCES exitgate_cleanup.cpp
  DEPS tm_vpc_start tm_mode_steps tm_direct_road tm_exitgate tm_gates tm_way_book tm_spoke tm_qlv_account tm_history tm_core
       tm_package tm_what_stands)

# A rerun's look names the clean-up's ways on, so it sits above the clean-up.
tm_library(tm_rerun_look
  SOURCES rerun_look.cpp
  DEPS tm_exitgate_cleanup tm_mode_steps tm_pending_step tm_core tm_cloud_login tm_direct_road tm_exitgate tm_gates tm_gone_tables
       tm_spoke tm_what_stands tm_history tm_package)

tm_library(tm_replace_exitgate_with_new_eip
  SOURCES replace_exitgate_with_new_eip.cpp
  DEPS tm_exitgate_cleanup tm_mode_handler_base tm_mode_steps tm_replace_modes tm_core tm_cloud_login tm_s3 tm_sharedkit tm_exitgate tm_way_book tm_spoke
       tm_span_rating tm_qlv_account tm_history tm_package)

tm_library(tm_replace_modes
  SOURCES replace_modes.cpp
  DEPS tm_rerun_look tm_exitgate_cleanup tm_vpc_start tm_mode_steps tm_exitgate tm_way_book tm_span_rating tm_spoke tm_conntest tm_qlv_account tm_history tm_s3
       tm_sharedkit tm_cloud_login tm_core tm_package)

tm_library(tm_replace_exitgate_with_new_eip_and_test
  SOURCES replace_exitgate_with_new_eip_and_test.cpp
  DEPS tm_rerun_look tm_mode_handler_base tm_mode_steps tm_replace_modes tm_exitgate_cleanup tm_exitgate tm_way_book tm_span_rating tm_spoke tm_conntest
       tm_qlv_account tm_history tm_s3 tm_sharedkit tm_cloud_login tm_core tm_package)

tm_library(tm_prepare_exitgate_az_affinity
  SOURCES prepare_exitgate_az_affinity.cpp
  DEPS tm_rerun_look tm_mode_handler_base tm_mode_steps tm_exitgate_cleanup tm_core tm_cloud_login tm_s3 tm_sharedkit
       tm_exitgate tm_way_book tm_span_rating tm_save_state tm_way_book_clone tm_way_book_discovery tm_waybook_model
       tm_history tm_package tm_what_stands)

tm_library(tm_keep_one_exitgate_per_az
  SOURCES keep_one_exitgate_per_az.cpp
  DEPS tm_rerun_look tm_mode_handler_base tm_mode_steps tm_exitgate_cleanup tm_exitgate tm_way_book tm_span_rating
       tm_qlv_account tm_history tm_s3 tm_sharedkit tm_cloud_login tm_core tm_package tm_what_stands tm_direct_road
       tm_gone_tables)

tm_library(tm_delete_exitgates_release_eips_multiple_account
  SOURCES delete_exitgates_release_eips_multiple_account.cpp
  DEPS tm_delete_exitgates_release_eips tm_mode_handler_base tm_mode_steps tm_core tm_lib_aws tm_sharedkit tm_package)

tm_library(tm_replace_exitgate_retain_eip_no_tmp_exitgate
  SOURCES replace_exitgate_retain_eip_no_tmp_exitgate.cpp
  DEPS tm_mode_handler_base tm_replace_modes tm_exitgate tm_history tm_core tm_package)

tm_library(tm_replace_exitgate_with_az_affinity
  SOURCES replace_exitgate_with_az_affinity.cpp
  DEPS tm_mode_handler_base tm_replace_modes tm_exitgate tm_history tm_core tm_package)

tm_library(tm_mode_modules
  SOURCES mode_modules.cpp
  DEPS tm_mode_handler_base tm_delete_exitgates_release_eips tm_delete_exitgates_release_eips_multiple_account
       tm_replace_exitgate_with_new_eip tm_replace_exitgate_with_new_eip_and_test tm_prepare_exitgate_az_affinity
       tm_keep_one_exitgate_per_az tm_replace_exitgate_retain_eip_no_tmp_exitgate tm_replace_exitgate_with_az_affinity)
