tm_library(tm_controller
  SOURCES controller.cpp
  DEPS tm_package CURL::libcurl)
