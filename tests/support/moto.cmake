tm_library(tm_moto
  SOURCES moto.cpp
  DEPS tm_aws tm_testsupport CURL::libcurl)
target_compile_definitions(tm_moto PRIVATE
  TM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  TM_PYTHON="${TRELMARK_PYTHON}")

tm_test(moto_robustness_test
  SOURCES moto_robustness_test.cpp
  DEPS tm_moto tm_aws tm_testsupport)
