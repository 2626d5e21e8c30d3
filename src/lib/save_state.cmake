tm_library(tm_save_state
  SOURCES save_state.cpp
  DEPS tm_package)
