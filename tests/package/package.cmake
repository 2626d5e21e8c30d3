tm_test(package_test
  SOURCES values_test.cpp numbers_test.cpp files_test.cpp config_loader_test.cpp logging_test.cpp text_test.cpp
          reply_limits_test.cpp wait_progress_test.cpp folder_lock_test.cpp vpc_lock_test.cpp interrupt_test.cpp
  DEPS tm_package tm_controller tm_testsupport)
