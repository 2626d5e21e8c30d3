tm_library(tm_controller_emulator
  SOURCES controller_emulator.cpp controller_process.cpp
  DEPS tm_package OpenSSL::SSL OpenSSL::Crypto CURL::libcurl Threads::Threads)
target_include_directories(tm_controller_emulator PUBLIC ${CMAKE_SOURCE_DIR}/tests)
tm_program(test_controller
  SOURCES test_controller.cpp
  DEPS tm_controller_emulator)
