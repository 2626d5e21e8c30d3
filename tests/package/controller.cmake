tm_test(controller_client_test
  SOURCES controller_test.cpp
  DEPS tm_controller tm_controller_emulator tm_testsupport cpp-httplib OpenSSL::SSL OpenSSL::Crypto)
tm_test(controller_program_test
  SOURCES controller_program_test.cpp
  DEPS tm_controller tm_controller_emulator tm_testsupport
  LABELS e2e)
add_dependencies(controller_program_test test_controller)
