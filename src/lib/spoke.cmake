tm_library(tm_spoke
  SOURCES spoke.cpp
  DEPS tm_package tm_controller tm_exitgate tm_sharedkit)
