tm_library(tm_controller_emulator
  SOURCES controller_emulator.cpp controller_certificates.cpp controller_process.cpp
          controller_actions.cpp
          controller_actions_lookup.cpp controller_actions_spokes.cpp controller_actions_classic_spokes.cpp
          controller_actions_snat.cpp controller_actions_resize.cpp
          controller_actions_accounts.cpp controller_actions_direct_road.cpp controller_actions_rollback.cpp
  DEPS tm_package OpenSSL::SSL OpenSSL::Crypto CURL::libcurl Threads::Threads)
target_include_directories(tm_controller_emulator PUBLIC ${CMAKE_SOURCE_DIR}/tests)
tm_program(test_controller
  SOURCES test_controller.cpp
  DEPS tm_controller_emulator)

tm_test(controller_interruption_test
  SOURCES controller_interruption_test.cpp
  DEPS tm_controller_emulator tm_controller tm_testsupport)
tm_test(controller_addresses_test
  SOURCES controller_addresses_test.cpp
  DEPS tm_controller_emulator tm_controller tm_moto tm_testsupport
  LABELS moto)
