tm_library(tm_what_stands
  SOURCES what_stands.cpp
  DEPS tm_package tm_aws tm_what_stands_nat tm_exitgate_backup tm_kept_addresses tm_spoke)
