# Benchmarks, run by hand (not tests): build with --target aws_bench.
tm_program(aws_bench
  SOURCES aws_bench.cpp
  DEPS tm_moto tm_aws tm_package)
target_include_directories(aws_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(aws_bench PRIVATE
  TM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  TM_PYTHON="${TRELMARK_PYTHON}")

# One recorded reply parsed in a loop, instructions per parse: --target reply_parse_bench.
tm_program(reply_parse_bench
  SOURCES reply_parse_bench.cpp
  DEPS tm_aws tm_package)
set_target_properties(reply_parse_bench PROPERTIES EXCLUDE_FROM_ALL TRUE)
target_compile_definitions(reply_parse_bench PRIVATE TM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# Requests of a delete-and-release run: --target release_eips_requests.
tm_program(release_eips_requests
  SOURCES release_eips_requests.cpp
  DEPS tm_mode_e2e)
target_include_directories(release_eips_requests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(release_eips_requests PRIVATE TM_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(release_eips_requests trelmark)

# Route-table discovery beside the same reads in boto3: --target discovery_bench.
tm_program(discovery_bench
  SOURCES discovery_bench.cpp
  DEPS tm_way_book_discovery tm_moto tm_aws tm_package)
set_target_properties(discovery_bench PROPERTIES EXCLUDE_FROM_ALL TRUE)
target_include_directories(discovery_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(discovery_bench PRIVATE
  TM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  TM_PYTHON="${TRELMARK_PYTHON}")

# Requests of every mode and its revert: --target mode_requests.
tm_program(mode_requests
  SOURCES mode_requests.cpp
  DEPS tm_mode_e2e tm_controller_emulator)
set_target_properties(mode_requests PROPERTIES EXCLUDE_FROM_ALL TRUE)
target_include_directories(mode_requests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(mode_requests PRIVATE TM_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(mode_requests trelmark test_controller)
