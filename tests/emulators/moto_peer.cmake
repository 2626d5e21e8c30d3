tm_test(moto_peer_test
  SOURCES moto_peer_test.cpp
  DEPS tm_moto CURL::libcurl)
tm_test(moto_signature_test
  SOURCES moto_signature_test.cpp
  DEPS tm_moto tm_aws tm_testsupport
  LABELS moto)
tm_test(moto_parent_watch_test
  SOURCES moto_parent_watch_test.cpp
  DEPS CURL::libcurl
  LABELS moto)
tm_test(fork_server_test
  SOURCES fork_server_test.cpp
  DEPS tm_testsupport
  LABELS moto)
