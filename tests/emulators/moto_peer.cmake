tm_test(moto_peer_test
  SOURCES moto_peer_test.cpp
  DEPS tm_moto CURL::libcurl)
