tm_test(span_rating_test
  SOURCES span_rating_test.cpp
  DEPS tm_span_rating tm_testsupport)
tm_test(span_rating_moto_test
  SOURCES span_rating_moto_test.cpp
  DEPS tm_span_rating tm_moto tm_testsupport
  LABELS moto)
