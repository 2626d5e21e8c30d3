tm_library(tm_waybook_model
  SOURCES ip_network.cpp route.cpp waybook.cpp waybooks.cpp WaybookAzGroup.cpp
  DEPS tm_package tm_aws tm_ec2_change)
tm_library(tm_way_book_clone
  SOURCES way_book_clone.cpp way_book_clone_cmd.cpp
  DEPS tm_waybook_model tm_way_book_discovery tm_sharedkit tm_cloud_login tm_history tm_package tm_aws tm_ec2_change
  APART way_book_clone_cmd.cpp)
