tm_test(spoke_test
  SOURCES spoke_test.cpp
  DEPS tm_spoke tm_controller_emulator tm_testsupport)
