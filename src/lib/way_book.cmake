tm_library(tm_way_book
  SOURCES way_book.cpp way_book_cmd.cpp
  DEPS tm_package tm_aws tm_exitgate tm_sharedkit tm_cloud_login tm_ec2_change tm_nat_routes tm_gone_tables)
