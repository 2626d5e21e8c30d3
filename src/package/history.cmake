tm_library(tm_history
  SOURCES history.cpp ${CMAKE_SOURCE_DIR}/src/lib/save_state.cpp
  DEPS tm_package)
