tm_library(tm_qlv_account
  SOURCES qlv_account.cpp
  DEPS tm_package tm_controller tm_core tm_cloud_login)
