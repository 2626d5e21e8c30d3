tm_library(tm_aws
  SOURCES error.cpp encoding.cpp credentials.cpp sigv4.cpp http.cpp profile_config.cpp model.cpp model_data.cpp
          protocol_timestamps.cpp protocol_validation.cpp protocol_serialization.cpp protocol_reply.cpp
          client.cpp session.cpp
  DEPS tm_package CURL::libcurl OpenSSL::SSL OpenSSL::Crypto ${PUGIXML_LIB}
  APART sigv4.cpp)
