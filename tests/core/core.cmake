tm_test(core_test
  SOURCES settings_bridge_test.cpp config_keys_test.cpp vpc_migration_test.cpp span_rating_table_test.cpp
  DEPS tm_core tm_testsupport)
