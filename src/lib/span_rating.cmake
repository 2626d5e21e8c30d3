tm_library(tm_span_rating
  SOURCES span_rating.cpp
  DEPS tm_package tm_aws tm_exitgate tm_sharedkit)
