tm_library(tm_spoke
  SOURCES spoke.cpp spoke_cmd.cpp
  DEPS tm_package tm_controller tm_exitgate tm_gate_point tm_sharedkit)
