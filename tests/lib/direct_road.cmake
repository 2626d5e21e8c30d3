tm_test(direct_road_lib_test
  SOURCES direct_road_test.cpp
  DEPS tm_direct_road tm_controller_emulator tm_testsupport)
tm_test(road_record_test
  SOURCES road_record_test.cpp
  DEPS tm_direct_road tm_testsupport)
tm_test(road_backups_test
  SOURCES road_backups_test.cpp
  DEPS tm_direct_road tm_testsupport)
