tm_library(tm_conntest
  SOURCES test.cpp
  DEPS tm_package tm_sharedkit)
