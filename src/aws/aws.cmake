tm_library(tm_aws
  SOURCES client_stub.cpp
  DEPS tm_package CURL::libcurl OpenSSL::SSL OpenSSL::Crypto ${PUGIXML_LIB})
