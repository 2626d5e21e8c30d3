tm_test(way_book_discovery_test
  SOURCES way_book_discovery_test.cpp
  DEPS tm_way_book_discovery tm_testsupport)
tm_test(way_book_discovery_moto_test
  SOURCES way_book_discovery_moto_test.cpp
  DEPS tm_way_book_discovery tm_moto tm_testsupport
  LABELS moto)
