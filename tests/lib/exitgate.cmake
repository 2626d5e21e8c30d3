tm_test(exitgate_test
  SOURCES exitgate_test.cpp what_stands_test.cpp
  DEPS tm_exitgate tm_what_stands tm_testsupport)
tm_test(exitgate_moto_test
  SOURCES exitgate_moto_test.cpp
  DEPS tm_exitgate tm_what_stands tm_moto tm_cloud_login tm_testsupport)
tm_test(exitgate_controller_test
  SOURCES exitgate_controller_test.cpp
  DEPS tm_exitgate tm_controller_emulator tm_testsupport)
tm_test(step_subjects_test
  SOURCES step_subjects_test.cpp
  DEPS tm_exitgate tm_way_book tm_spoke tm_history tm_testsupport)
tm_test(gates_moto_test
  SOURCES gates_moto_test.cpp
  DEPS tm_gates tm_moto tm_testsupport)
