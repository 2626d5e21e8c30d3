#pragma once
// A small command-line parser with the behaviour the programs' users know:
// long options and unambiguous prefixes of them, --opt=value, negative
// numbers as values, mutually exclusive groups, options that append to a
// list, parent parsers, a known-options parse that sets the rest aside,
// and the usage / help / error texts with exit status 2 for bad options.
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "package/json.h"

namespace trelmark::argparse {

// A bad command line; what() is the message without the program name.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Action {
  Store,      // one value, the last occurrence wins (unless `once`)
  StoreTrue,  // a flag
  Append,     // one value per occurrence, gathered in a list
  Help,       // prints the help and ends with status 0
};

enum class ValueType { Text, Int };

struct Argument {
  std::vector<std::string> flags;  // e.g. {"-h", "--help"}
  std::string dest;                // derived from the first long flag when empty
  Action action = Action::Store;
  ValueType type = ValueType::Text;
  Json defaultValue;  // null unless given; false for flags
  bool required = false;
  std::optional<std::string> help;
  std::string metavar;  // derived from dest when empty
  // Given twice where its value is applied, the command line is refused: a
  // second value would silently take the first one's place.
  bool once = false;
};

struct ParseResult {
  Json ns = Json::object();         // dest -> value, every dest present
  std::vector<std::string> extras;  // arguments set aside, in command-line order
  std::vector<std::string> given;   // first flag of each option given, in command-line order, once each
  std::vector<std::string> typed;   // each of them as first typed, without its value ("--vp" for --vpcs)
};

class ArgumentParser {
 public:
  // width: columns of the help and usage texts; 0 takes the terminal's.
  explicit ArgumentParser(std::string prog, std::string description = "", bool addHelp = true, int width = 0);

  // Copies every argument and exclusive group of the parent, in its order.
  void addParent(const ArgumentParser& parent);
  void addArgument(Argument argument);
  // Returns the id of the new group, for addArgument(group, ...).
  int addMutuallyExclusiveGroup();
  void addArgument(int group, Argument argument);

  // Parses; throws ArgumentError for a bad command line.
  ParseResult parseKnownArgsOrThrow(const std::vector<std::string>& args) const;

  // As the programs use them: a bad command line prints the usage and
  // "<prog>: error: <message>" to err and throws ProcessExit{2}; the help
  // option prints the help to out and throws ProcessExit{0}.
  ParseResult parse_known_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const;
  // Like parse_known_args, but arguments left over are an error.
  Json parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const;
  // parse_args with the options given as well.
  ParseResult parse_all(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const;
  // Reads what another parser set aside: required options may be absent, the
  // help option prints this parser's help, and arguments left over are an
  // error, as in parse_args.
  ParseResult parse_rest(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const;

  // Text printed as it is after the options in the help.
  void setEpilog(std::string epilog) { epilog_ = std::move(epilog); }
  // Appended to the error that names missing required options.
  void setRequiredHint(std::string hint) { requiredHint_ = std::move(hint); }

  // Prints the usage and "<prog>: error: <message>" to err; throws ProcessExit{2}.
  [[noreturn]] void error(const std::string& message, std::ostream& err) const;

  std::string formatUsage() const;
  std::string formatHelp() const;
  const std::string& prog() const { return prog_; }

  // The argument a command-line word names as an option (exactly or by an
  // unambiguous prefix, with or without "=value"), or nullptr.
  const Argument* resolveOption(const std::string& word) const;

 private:
  struct Entry {
    Argument arg;
    int group = -1;
  };
  struct HelpRequested {};
  // What a command-line word names: the options it matches (several for an
  // ambiguous prefix) with the flag of each, the option as typed (without
  // "=value" or a short option's attached value), and that value.
  struct Match {
    std::vector<const Entry*> entries;
    std::vector<std::string> flags;
    std::string typed;
    std::optional<std::string> value;
  };

  Match matchOption(const std::string& word) const;
  bool looksLikeOption(const std::string& word) const;
  std::string argName(const Entry& e) const;
  // applied: the values are used, so a required option must be there and a
  // `once` option given once; parse_rest reads options that are set aside.
  ParseResult parse(const std::vector<std::string>& args, bool applied = true) const;
  ParseResult parseOrExit(const std::vector<std::string>& args, bool applied, std::ostream& out,
                          std::ostream& err) const;
  void rejectExtras(const ParseResult& r, std::ostream& err) const;
  int textWidth() const;

  std::string prog_;
  std::string description_;
  std::string epilog_;
  std::string requiredHint_;
  int width_;
  std::vector<Entry> entries_;
  int groupCount_ = 0;
};

// Process arguments to a list of words, without the program's own name.
std::vector<std::string> argsOf(int argc, char** argv);
// The program name as users see it: the last segment of argv[0].
std::string progName(const char* argv0);

}  // namespace trelmark::argparse
