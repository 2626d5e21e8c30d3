tm_library(tm_mode_handler_base
  SOURCES mode_handler_base.cpp
  DEPS tm_core tm_sharedkit tm_cloud_login tm_s3 tm_package)

tm_library(tm_mode_modules
  SOURCES mode_modules.cpp
  DEPS tm_mode_handler_base)
