tm_test(qlv_account_test
  SOURCES qlv_account_test.cpp
  DEPS tm_qlv_account tm_controller_emulator tm_testsupport)
