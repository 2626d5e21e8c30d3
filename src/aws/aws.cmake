tm_library(tm_aws
  SOURCES sigv4.cpp http.cpp model.cpp model_data.cpp protocol.cpp client.cpp session.cpp
  DEPS tm_package CURL::libcurl OpenSSL::SSL OpenSSL::Crypto ${PUGIXML_LIB})
