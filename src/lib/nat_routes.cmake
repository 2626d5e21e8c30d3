tm_library(tm_nat_routes
  SOURCES nat_routes.cpp
  DEPS tm_aws tm_package)
