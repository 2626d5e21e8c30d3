tm_test(waybook_model_test
  SOURCES ip_network_test.cpp waybook_test.cpp waybooks_test.cpp WaybookAzGroup_test.cpp
  DEPS tm_waybook_model tm_testsupport
  APART waybooks_test.cpp)
tm_test(waybook_ec2_test
  SOURCES waybook_ec2_test.cpp
  DEPS tm_waybook_model tm_testsupport)
tm_test(waybook_moto_test
  SOURCES waybook_moto_test.cpp
  DEPS tm_waybook_model tm_moto tm_testsupport)
tm_test(way_book_clone_test
  SOURCES way_book_clone_test.cpp
  DEPS tm_way_book_clone tm_testsupport)
tm_test(way_book_clone_moto_test
  SOURCES way_book_clone_moto_test.cpp
  DEPS tm_way_book_clone tm_moto tm_testsupport
  LABELS e2e)
tm_test(way_book_clone_cmd_moto_test
  SOURCES way_book_clone_cmd_moto_test.cpp
  DEPS tm_way_book_clone tm_moto tm_testsupport
  LABELS e2e)
