tm_library(tm_gone_tables
  SOURCES gone_tables.cpp
  DEPS tm_package)
