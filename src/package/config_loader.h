#pragma once
// Reads one YAML document into a Json value, typed by the YAML 1.2 core
// rules. Loads data only: tags outside the core schema are refused.
#include <stdexcept>
#include <string>

#include "package/json.h"

namespace trelmark {

class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Json load_from_yaml(const std::string& path);
Json parse_yaml(const std::string& text);

}  // namespace trelmark
