tm_library(tm_history
  SOURCES history.cpp
  DEPS tm_package)
