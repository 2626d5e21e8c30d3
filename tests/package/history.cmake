tm_test(history_test
  SOURCES history_test.cpp
  DEPS tm_history tm_save_state tm_testsupport)
