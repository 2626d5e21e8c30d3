tm_library(tm_waybook_model
  SOURCES ip_network.cpp route.cpp waybook.cpp waybooks.cpp WaybookAzGroup.cpp
  DEPS tm_package tm_aws)
