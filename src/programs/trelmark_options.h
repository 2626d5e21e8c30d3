#pragma once
// The trelmark program's two option sets.
#include <string>
#include <vector>

#include "programs/argparse.h"

namespace trelmark {

struct TrelmarkParsers {
  argparse::ArgumentParser argfile_parser;  // the YAML-mode options
  argparse::ArgumentParser parser;          // every option of the direct road
};

// width 0: the terminal's width. The help of `parser` ends with the mode ids
// given (those a --yaml_file may name).
TrelmarkParsers buildParsers(const std::string& prog, int width = 0, const std::vector<std::string>& modeIds = {});

// The options of the YAML road that the direct road would not read; given
// without --yaml_file they end the run before any request.
const std::vector<std::string>& yamlOnlyOptions();

// The command line as typed, each value of a password option replaced by
// "****" (separate or after "=", under any prefix the parser accepts).
std::string maskedCommandLine(const std::vector<std::string>& args, const argparse::ArgumentParser& parser);

}  // namespace trelmark
