tm_library(tm_moto
  SOURCES moto.cpp
  DEPS tm_aws tm_testsupport CURL::libcurl)
target_compile_definitions(tm_moto PRIVATE
  TM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  TM_PYTHON="${TRELMARK_PYTHON}"
  TM_MOTO_FORK_SERVER="${TM_MOTO_FORK_SERVER}")
tm_test_code(tm_moto)

# The moto peer starts up in about four seconds of CPU, and each test process
# starts its own: a test run starts it up once in a fork server, from which
# each test process gets a fresh peer forked at once
# (tests/emulators/fork_server.py). Every test requires the fixture
# (cmake/modules.cmake); a test process that finds no fork server starts its
# peer itself.
add_test(NAME moto_fork_server_start
  COMMAND ${TRELMARK_PYTHON} ${CMAKE_SOURCE_DIR}/tests/emulators/moto_server.py --fork-server ${TM_MOTO_FORK_SERVER})
add_test(NAME moto_fork_server_stop
  COMMAND ${TRELMARK_PYTHON} ${CMAKE_SOURCE_DIR}/tests/emulators/moto_server.py --stop-fork-server ${TM_MOTO_FORK_SERVER})
set_tests_properties(moto_fork_server_start PROPERTIES FIXTURES_SETUP moto_fork_server LABELS moto)
set_tests_properties(moto_fork_server_stop PROPERTIES FIXTURES_CLEANUP moto_fork_server LABELS moto)

tm_test(moto_robustness_test
  SOURCES moto_robustness_test.cpp
  DEPS tm_moto tm_aws tm_testsupport)
