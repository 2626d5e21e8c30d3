tm_test(aws_unit_test
  SOURCES sigv4_test.cpp protocol_test.cpp client_test.cpp session_test.cpp transport_test.cpp
          hostile_reply_test.cpp
  DEPS tm_aws tm_testsupport cpp-httplib OpenSSL::SSL OpenSSL::Crypto Threads::Threads
  APART transport_test.cpp hostile_reply_test.cpp)
tm_test(aws_moto_test
  SOURCES aws_moto_test.cpp
  DEPS tm_aws tm_moto tm_testsupport
  LABELS moto)
