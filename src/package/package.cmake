tm_library(tm_package
  SOURCES values.cpp json_text.cpp files.cpp logging.cpp logconf.cpp Globals.cpp AppExitStatus.cpp
          memento.cpp config_loader.cpp numbers.cpp environment.cpp record_members.cpp console.cpp
          text.cpp core_dumps.cpp reply_limits.cpp wait_progress.cpp folder_lock.cpp vpc_lock.cpp interrupt.cpp
          record_writes.cpp
  DEPS nlohmann_json::nlohmann_json yaml-cpp)
