tm_library(tm_core
  SOURCES config_access.cpp config_keys.cpp BackupDescriptor.cpp SettingsBridge.cpp SettingsBridgeVpcMigration.cpp config_span_rating_table.cpp
  DEPS tm_package yaml-cpp
  APART SettingsBridgeVpcMigration.cpp config_span_rating_table.cpp)
