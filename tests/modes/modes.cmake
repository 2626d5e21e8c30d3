tm_library(tm_mode_e2e
  SOURCES scene.cpp interruption.cpp controller_scene.cpp mode_run.cpp replace_mode_fixture.cpp
  DEPS tm_moto tm_controller_emulator tm_handler_fixtures tm_testsupport tm_package tm_direct_road tm_history tm_spoke
       GTest::gtest)
target_include_directories(tm_mode_e2e PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(tm_mode_e2e PRIVATE TM_BINARY_DIR="${CMAKE_BINARY_DIR}" TM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
tm_test_code(tm_mode_e2e)

tm_test(delete_exitgates_release_eips_test
  SOURCES delete_exitgates_release_eips_test.cpp
  DEPS tm_mode_e2e
  LABELS e2e)
add_dependencies(delete_exitgates_release_eips_test trelmark)

tm_test(delete_exitgates_release_eips_interrupted_test
  SOURCES delete_exitgates_release_eips_interrupted_test.cpp
  DEPS tm_mode_e2e
  LABELS e2e)
add_dependencies(delete_exitgates_release_eips_interrupted_test trelmark)

tm_program(sample_vpc
  SOURCES sample_vpc.cpp
  DEPS tm_mode_e2e tm_lib_aws)
target_include_directories(sample_vpc PRIVATE ${CMAKE_SOURCE_DIR}/tests)

tm_test(sample_vpc_test
  SOURCES sample_vpc_test.cpp
  DEPS tm_mode_e2e
  LABELS e2e)
add_dependencies(sample_vpc_test sample_vpc)

tm_test(replace_exitgate_with_new_eip_test
  SOURCES replace_exitgate_with_new_eip_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator
  LABELS e2e)
add_dependencies(replace_exitgate_with_new_eip_test trelmark test_controller)

tm_test(prepare_exitgate_az_affinity_test
  SOURCES prepare_exitgate_az_affinity_test.cpp
  DEPS tm_mode_e2e
  LABELS e2e)
add_dependencies(prepare_exitgate_az_affinity_test trelmark)

tm_test(keep_one_exitgate_per_az_test
  SOURCES keep_one_exitgate_per_az_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator
  LABELS e2e)
add_dependencies(keep_one_exitgate_per_az_test trelmark test_controller)

tm_test(delete_exitgates_release_eips_multiple_account_test
  SOURCES delete_exitgates_release_eips_multiple_account_test.cpp
  DEPS tm_mode_e2e
  LABELS e2e)
add_dependencies(delete_exitgates_release_eips_multiple_account_test trelmark)

tm_test(delete_exitgates_release_eips_multiple_account_interrupted_test
  SOURCES delete_exitgates_release_eips_multiple_account_interrupted_test.cpp
  DEPS tm_mode_e2e
  LABELS e2e)
add_dependencies(delete_exitgates_release_eips_multiple_account_interrupted_test trelmark)

tm_test(replace_exitgate_retain_eip_test
  SOURCES replace_exitgate_retain_eip_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator tm_history tm_spoke
  LABELS e2e)
add_dependencies(replace_exitgate_retain_eip_test trelmark test_controller)

tm_test(keep_one_exitgate_per_az_interrupted_test
  SOURCES keep_one_exitgate_per_az_interrupted_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator
  LABELS e2e)
add_dependencies(keep_one_exitgate_per_az_interrupted_test trelmark test_controller)

tm_test(prepare_exitgate_az_affinity_interrupted_test
  SOURCES prepare_exitgate_az_affinity_interrupted_test.cpp
  DEPS tm_mode_e2e
  LABELS e2e)
add_dependencies(prepare_exitgate_az_affinity_interrupted_test trelmark)

tm_test(replace_exitgate_with_new_eip_interrupted_test
  SOURCES replace_exitgate_with_new_eip_interrupted_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator
  LABELS e2e)
add_dependencies(replace_exitgate_with_new_eip_interrupted_test trelmark test_controller)

tm_test(replace_exitgate_with_new_eip_and_test_test
  SOURCES replace_exitgate_with_new_eip_and_test_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator tm_history
  LABELS e2e)
add_dependencies(replace_exitgate_with_new_eip_and_test_test trelmark test_controller)

tm_test(exitgate_cleanup_test
  SOURCES exitgate_cleanup_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator tm_history
  LABELS e2e)
add_dependencies(exitgate_cleanup_test trelmark test_controller)

tm_test(hand_change_cleanup_test
  SOURCES hand_change_cleanup_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator tm_history
  LABELS e2e)
add_dependencies(hand_change_cleanup_test trelmark test_controller)

tm_test(hand_change_pending_test
  SOURCES hand_change_pending_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator tm_history
  LABELS e2e)
add_dependencies(hand_change_pending_test trelmark test_controller)

tm_test(replace_exitgate_retain_eip_interrupted_test
  SOURCES replace_exitgate_retain_eip_interrupted_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator tm_history
  LABELS e2e)
add_dependencies(replace_exitgate_retain_eip_interrupted_test trelmark test_controller)

tm_test(replace_exitgate_with_new_eip_and_test_interrupted_test
  SOURCES replace_exitgate_with_new_eip_and_test_interrupted_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator
  LABELS e2e)
add_dependencies(replace_exitgate_with_new_eip_and_test_interrupted_test trelmark test_controller)

tm_test(examples_test
  SOURCES examples_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator
  LABELS e2e)
add_dependencies(examples_test trelmark test_controller)

tm_test(mode_folder_test
  SOURCES mode_folder_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator
  LABELS e2e)
add_dependencies(mode_folder_test trelmark test_controller)

tm_test(spoke_names_test
  SOURCES spoke_names_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator tm_history tm_spoke
  LABELS e2e)
add_dependencies(spoke_names_test trelmark test_controller)

tm_test(hand_change_keep_one_test
  SOURCES hand_change_keep_one_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator tm_history
  LABELS e2e)
add_dependencies(hand_change_keep_one_test trelmark test_controller)

tm_test(hand_change_clear_s3_test
  SOURCES hand_change_clear_s3_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator
  LABELS e2e)
add_dependencies(hand_change_clear_s3_test trelmark test_controller)

tm_test(hand_change_routes_test
  SOURCES hand_change_routes_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator
  LABELS e2e)
add_dependencies(hand_change_routes_test trelmark test_controller)

tm_test(hand_change_addresses_test
  SOURCES hand_change_addresses_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator tm_history tm_spoke
  LABELS e2e)
add_dependencies(hand_change_addresses_test trelmark test_controller)

tm_test(hand_change_reruns_test
  SOURCES hand_change_reruns_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator tm_history
  LABELS e2e)
add_dependencies(hand_change_reruns_test trelmark test_controller)
tm_test(hand_change_release_test
  SOURCES hand_change_release_test.cpp
  DEPS tm_mode_e2e tm_history
  LABELS e2e)
add_dependencies(hand_change_release_test trelmark)

tm_test(failed_commands_test
  SOURCES failed_commands_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator tm_history
  LABELS e2e)
add_dependencies(failed_commands_test trelmark test_controller)

tm_test(gate_table_test
  SOURCES gate_table_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator
  LABELS e2e)
add_dependencies(gate_table_test trelmark rollback test_controller)

tm_test(egress_gates_test
  SOURCES egress_gates_test.cpp
  DEPS tm_mode_e2e tm_controller_emulator
  LABELS e2e)
add_dependencies(egress_gates_test trelmark test_controller)
