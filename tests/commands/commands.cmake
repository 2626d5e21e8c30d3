# The mode configurations of the framework, program and mode tests.
tm_library(tm_handler_fixtures
  SOURCES handler_fixtures.cpp
  DEPS tm_testsupport tm_package)
tm_test_code(tm_handler_fixtures)

tm_test(mode_handler_base_test
  SOURCES mode_handler_base_test.cpp
  DEPS tm_mode_handler_base tm_sharedkit tm_handler_fixtures tm_testsupport)

tm_test(dispatch_test
  SOURCES dispatch_test.cpp
  DEPS tm_trelmark_main tm_mode_handler_base tm_handler_fixtures tm_testsupport)

tm_test(mode_handler_s3_test
  SOURCES mode_handler_s3_test.cpp
  DEPS tm_mode_handler_base tm_moto tm_handler_fixtures tm_testsupport
  LABELS e2e)

tm_test(mode_steps_test
  SOURCES mode_steps_test.cpp
  DEPS tm_mode_steps tm_spoke tm_controller_emulator tm_handler_fixtures tm_moto tm_testsupport)

tm_test(pending_step_test
  SOURCES pending_step_test.cpp
  DEPS tm_pending_step tm_exitgate tm_spoke tm_testsupport)
