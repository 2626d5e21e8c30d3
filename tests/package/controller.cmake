tm_test(controller_client_test
  SOURCES controller_test.cpp
  DEPS tm_controller tm_controller_emulator tm_testsupport)
