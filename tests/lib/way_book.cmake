tm_test(way_book_test
  SOURCES way_book_test.cpp
  DEPS tm_way_book tm_moto tm_testsupport
  LABELS e2e)
