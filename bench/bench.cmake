# Benchmarks, run by hand (not tests): build with --target aws_bench.
tm_program(aws_bench
  SOURCES aws_bench.cpp
  DEPS tm_moto tm_aws tm_package)
target_include_directories(aws_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(aws_bench PRIVATE
  TM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  TM_PYTHON="${TRELMARK_PYTHON}")
