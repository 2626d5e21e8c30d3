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

// width 0: the terminal's width.
TrelmarkParsers buildParsers(const std::string& prog, int width = 0);

// The command line as typed, each value of a password option replaced by
// "****" (separate or after "=", under any prefix the parser accepts).
std::string maskedCommandLine(const std::vector<std::string>& args, const argparse::ArgumentParser& parser);

}  // namespace trelmark
