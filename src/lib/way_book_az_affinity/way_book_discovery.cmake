tm_library(tm_way_book_discovery
  SOURCES way_book_discovery.cpp
  DEPS tm_waybook_model tm_package tm_aws)
