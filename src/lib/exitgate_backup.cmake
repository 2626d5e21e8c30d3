tm_library(tm_exitgate_backup
  SOURCES exitgate_backup.cpp
  DEPS tm_package tm_aws tm_what_stands_nat)
