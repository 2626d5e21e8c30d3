tm_test(argparse_test
  SOURCES argparse_test.cpp
  DEPS tm_argparse tm_testsupport)

tm_program(trelmark_probe
  SOURCES trelmark_probe.cpp
  DEPS tm_trelmark_main tm_registrations)

tm_test(trelmark_cli_test
  SOURCES trelmark_cli_test.cpp
  DEPS tm_package tm_moto tm_handler_fixtures tm_testsupport
  LABELS e2e)
add_dependencies(trelmark_cli_test trelmark trelmark_probe rollback)

tm_test(registrations_test
  SOURCES registrations_test.cpp
  DEPS tm_registrations tm_history tm_testsupport)

tm_test(direct_road_test
  SOURCES direct_road_test.cpp
  DEPS tm_package tm_moto tm_controller_emulator tm_testsupport
  LABELS e2e)
add_dependencies(direct_road_test trelmark rollback test_controller)

tm_test(direct_road_record_test
  SOURCES direct_road_record_test.cpp
  DEPS tm_package tm_moto tm_controller_emulator tm_testsupport
  LABELS e2e)
add_dependencies(direct_road_record_test trelmark rollback test_controller)

tm_test(direct_road_runs_test
  SOURCES direct_road_runs_test.cpp
  DEPS tm_package tm_moto tm_controller_emulator tm_testsupport
  LABELS e2e)
add_dependencies(direct_road_runs_test trelmark rollback test_controller)

tm_test(rollback_test
  SOURCES rollback_test.cpp
  DEPS tm_mode_e2e tm_package tm_moto tm_controller_emulator tm_testsupport
  LABELS e2e)
add_dependencies(rollback_test trelmark rollback test_controller)

tm_test(hostile_peers_test
  SOURCES hostile_peers_test.cpp
  DEPS tm_package tm_controller_emulator tm_moto tm_testsupport cpp-httplib OpenSSL::SSL OpenSSL::Crypto
  LABELS e2e)
add_dependencies(hostile_peers_test rollback awscall)

tm_test(trelmark_folder_safety_test
  SOURCES trelmark_folder_safety_test.cpp
  DEPS tm_mode_e2e tm_package tm_moto tm_testsupport
  LABELS e2e)
add_dependencies(trelmark_folder_safety_test trelmark)

tm_test(trelmark_vpc_lock_test
  SOURCES trelmark_vpc_lock_test.cpp
  DEPS tm_mode_e2e tm_package tm_moto tm_controller_emulator tm_testsupport
  LABELS e2e)
add_dependencies(trelmark_vpc_lock_test trelmark rollback test_controller)

tm_test(rollback_hand_change_test
  SOURCES rollback_hand_change_test.cpp
  DEPS tm_mode_e2e tm_package tm_moto tm_controller_emulator tm_testsupport
  LABELS e2e)
add_dependencies(rollback_hand_change_test trelmark rollback test_controller)

tm_test(road_hand_change_test
  SOURCES road_hand_change_test.cpp
  DEPS tm_mode_e2e tm_package tm_moto tm_controller_emulator tm_testsupport
  LABELS e2e)
add_dependencies(road_hand_change_test trelmark rollback test_controller)
