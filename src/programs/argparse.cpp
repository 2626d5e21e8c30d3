/*
 * Parses command-line words against registered options and renders usage and help text. Each word
 * goes through matchOption, which tries an exact flag, then a flag before "=", then prefixes or a
 * short flag with an attached value. parse scans twice: first it rejects ambiguous prefixes
 * anywhere before "--", then it stores values into a namespace pre-filled with defaults, tracking
 * first-typed forms for group, repeat and required checks. The public parse_* wrappers turn
 * HelpRequested and ArgumentError into printed text plus ProcessExit, and reject leftovers when
 * asked.
 */
#include "programs/argparse.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

#include "package/exceptions.h"
#include "package/values.h"

namespace trelmark::argparse {
namespace {

// Only Store and Append consume a value word; the others refuse an attached "=value" in parse.
bool takesValue(Action a) { return a == Action::Store || a == Action::Append; }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool isNegativeNumber(const std::string& s) {
  // Matches "-5", "-.5" and "-1.25", but not "-5." or "-x".
  static const std::regex re(R"(^-\d+$|^-\d*\.\d+$)");
  return std::regex_match(s, re);
}

// Integer text as users may type it: blanks around, a sign, digits with
// single underscores between them.
std::optional<int> toInt(const std::string& text) {
  // Example: " -1_000 " trims to "-1_000", the sign sets negative, and the digits give 1000, so
  // the result is -1000. "1__0", "_1" and "1_" fail because an underscore must sit between two
  // digits.
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string s = text.substr(b, e - b);
  bool negative = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size()) return std::nullopt;
  long long value = 0;
  bool lastDigit = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!lastDigit || i + 1 >= s.size()) return std::nullopt;
      lastDigit = false;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
    // Accumulation stops at INT_MAX+1, so the long long cannot overflow and "-2147483648" still
    // fits; the range check below then rejects "+2147483648".
    if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    lastDigit = true;
  }
  if (!lastDigit) return std::nullopt;
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return std::nullopt;
  return static_cast<int>(value);
}

// Greedy word wrap; words longer than the width are cut.
std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<std::string> lines;
  std::string line;
  for (auto w : words) {
    while (w.size() > width) {
      if (!line.empty()) {
        // The space plus the cut part must fit: width 10 with line "abc" gives room 6, so
        // "abcdefghijklmno" ends the line as "abc abcdef" and "ghijklmno" continues on the next
        // line.
        size_t room = line.size() + 1 < width ? width - line.size() - 1 : 0;
        if (room == 0) {
          lines.push_back(line);
          line.clear();
          continue;
        }
        line += " " + w.substr(0, room);
        w = w.substr(room);
        lines.push_back(line);
        line.clear();
      } else {
        lines.push_back(w.substr(0, width));
        w = w.substr(width);
      }
    }
    // A word cut into exact multiples of the width leaves nothing to place.
    if (w.empty()) continue;
    if (line.empty()) {
      line = w;
    } else if (line.size() + 1 + w.size() <= width) {
      line += " " + w;
    } else {
      lines.push_back(line);
      line = w;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

int terminalColumns() {
  // COLUMNS wins only when it is a whole number between 1 and 9999. Otherwise the width of the
  // terminal on stdout is used, then 80.
  if (const char* env = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0 && v < 10000) return static_cast<int>(v);
  }
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

ArgumentParser::ArgumentParser(std::string prog, std::string description, bool addHelp, int width)
    : prog_(std::move(prog)), description_(std::move(description)), width_(width) {
  // Registered first, so -h/--help leads both the usage and the option list.
  if (addHelp) {
    Argument help;
    help.flags = {"-h", "--help"};
    help.dest = "help";
    help.action = Action::Help;
    help.help = "show this help message and exit";
    addArgument(std::move(help));
  }
}

void ArgumentParser::addParent(const ArgumentParser& parent) {
  // The parent's group ids are shifted past this parser's: with 2 groups here, the parent's group
  // 0 becomes group 2. Help entries are skipped, so this parser's own help setting stands.
  int offset = groupCount_;
  for (const auto& e : parent.entries_) {
    if (e.arg.action == Action::Help) continue;  // a parent built without help has none
    Entry copy = e;
    if (copy.group >= 0) copy.group += offset;
    entries_.push_back(std::move(copy));
  }
  groupCount_ += parent.groupCount_;
}

void ArgumentParser::addArgument(Argument a) { addArgument(-1, std::move(a)); }

int ArgumentParser::addMutuallyExclusiveGroup() { return groupCount_++; }

void ArgumentParser::addArgument(int group, Argument a) {
  if (a.flags.empty()) throw std::invalid_argument("an option needs at least one flag");
  for (const auto& f : a.flags) {
    if (f.size() < 2 || f[0] != '-') throw std::invalid_argument("not an option flag: " + f);
    // Flags must be unique across all entries, including those copied from parents.
    for (const auto& e : entries_)
      for (const auto& g : e.arg.flags)
        if (g == f) throw std::invalid_argument("option defined twice: " + f);
  }
  // The dest comes from the first "--" flag, or else the first flag, with its leading dashes
  // stripped and inner dashes made underscores: {"-v", "--vpc-id"} gives "vpc_id", and the metavar
  // defaults to "VPC_ID".
  if (a.dest.empty()) {
    std::string source = a.flags.front();
    for (const auto& f : a.flags)
      if (f.rfind("--", 0) == 0) {
        source = f;
        break;
      }
    source = source.substr(source.find_first_not_of('-'));
    std::replace(source.begin(), source.end(), '-', '_');
    a.dest = source;
  }
  if (a.metavar.empty()) a.metavar = upper(a.dest);
  // A flag's dest is false when it is absent, not null.
  if (a.action == Action::StoreTrue && a.defaultValue.is_null()) a.defaultValue = false;
  entries_.push_back(Entry{std::move(a), group});
}

std::string ArgumentParser::argName(const Entry& e) const {
  std::string name;
  for (const auto& f : e.arg.flags) name += (name.empty() ? "" : "/") + f;
  return name;
}

ArgumentParser::Match ArgumentParser::matchOption(const std::string& word) const {
  Match m;
  if (word.size() < 2 || word[0] != '-') return m;
  auto add = [&m](const Entry& e, const std::string& flag) {
    m.entries.push_back(&e);
    m.flags.push_back(flag);
  };
  // An exact flag wins even when it is also a prefix of longer flags, so "--vpc" picks --vpc over
  // --vpcs.
  for (const auto& e : entries_)
    for (const auto& f : e.arg.flags)
      if (f == word) {
        add(e, f);
        m.typed = word;
        return m;
      }
  const auto eq = word.find('=');
  const std::string name = word.substr(0, eq);
  if (eq != std::string::npos) {
    for (const auto& e : entries_)
      for (const auto& f : e.arg.flags)
        if (f == name) {
          add(e, f);
          m.typed = name;
          m.value = word.substr(eq + 1);
          return m;
        }
  }
  // Prefixes of long options; for a single dash, a short option followed by
  // its value ("-xVALUE").
  if (word.rfind("--", 0) == 0) {
    m.typed = name;
    if (eq != std::string::npos) m.value = word.substr(eq + 1);
    for (const auto& e : entries_)
      for (const auto& f : e.arg.flags)
        if (f.rfind(name, 0) == 0) add(e, f);
  } else {
    // A single-dash word can match a short flag by its first two characters, with the rest as its
    // value ("-x5" gives -x with "5"), and also any flag the whole word prefixes. Both together
    // count as ambiguous.
    const std::string shortFlag = word.substr(0, 2);
    for (const auto& e : entries_)
      for (const auto& f : e.arg.flags) {
        if (f == shortFlag) {
          add(e, f);
          m.typed = shortFlag;
          m.value = word.substr(2);
        } else if (f.rfind(word, 0) == 0) {
          add(e, f);
          m.typed = word;
        }
      }
  }
  // With no match or several matches, no value is kept, and typed is just the part before "=", for
  // the ambiguity message.
  if (m.entries.size() != 1) {
    m.typed = name;
    m.value.reset();
  }
  return m;
}

const Argument* ArgumentParser::resolveOption(const std::string& word) const {
  const Match m = matchOption(word);
  // Only an unambiguous match resolves; both none and several give nullptr.
  return m.entries.size() == 1 ? &m.entries.front()->arg : nullptr;
}

bool ArgumentParser::looksLikeOption(const std::string& word) const {
  if (word.size() < 2 || word[0] != '-') return false;
  // Any match, even an ambiguous one, makes the word an option.
  if (!matchOption(word).entries.empty()) return true;
  // A negative number is a value unless some flag itself looks like a negative number.
  if (isNegativeNumber(word)) {
    for (const auto& e : entries_)
      for (const auto& f : e.arg.flags)
        if (isNegativeNumber(f)) return true;
    return false;
  }
  // An unknown dash word with a space, such as "-a b", is taken as a value; without one it is an
  // unknown option and is set aside.
  return word.find(' ') == std::string::npos;
}

ParseResult ArgumentParser::parse(const std::vector<std::string>& args, bool applied) const {
  ParseResult result;
  // Every dest except help is present in ns from the start, holding its default.
  for (const auto& e : entries_)
    if (e.arg.action != Action::Help) result.ns[e.arg.dest] = e.arg.defaultValue;
  // Errors name an option as it was typed: "--vpc" read as --vpcs is not
  // the --vpc of another parser. Never its value: it may be a secret.
  std::map<const Entry*, std::string> typedAs;  // each option given, as first typed
  // An ambiguous prefix is an error wherever it stands, even where it would
  // otherwise be taken as a value.
  for (const auto& word : args) {
    // The ambiguity pass runs first, so "--v" after an option that takes a value is refused rather
    // than taken as that value.
    if (word == "--") break;
    const Match m = matchOption(word);
    if (m.entries.size() > 1) {
      std::string list;
      for (const auto& f : m.flags) list += (list.empty() ? "" : ", ") + f;
      throw ArgumentError("ambiguous option: " + m.typed + " could match " + list);
    }
  }
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;  // it and everything after it are set aside
    if (!looksLikeOption(word)) {
      result.extras.push_back(word);
      continue;
    }
    const Match m = matchOption(word);
    if (m.entries.empty()) {
      result.extras.push_back(word);
      continue;
    }
    const Entry& e = *m.entries.front();
    const Argument& a = e.arg;
    const std::string named = "argument " + m.typed;
    std::optional<std::string> value;
    if (takesValue(a.action)) {
      if (m.value) {
        value = m.value;
      } else if (i + 1 < args.size() && args[i + 1] != "--" && !looksLikeOption(args[i + 1])) {
        value = args[++i];
      } else {
        throw ArgumentError(named + ": expected one argument");
      }
    } else if (m.value) {
      throw ArgumentError(named + ": ignored explicit argument " + pyRepr(Json(*m.value)));
    }
    Json converted;
    if (value) {
      if (a.type == ValueType::Int) {
        auto n = toInt(*value);
        if (!n) throw ArgumentError(named + ": invalid int value: " + pyRepr(Json(*value)));
        converted = *n;
      } else {
        converted = *value;
      }
    }
    if (e.group >= 0) {
      // Only options given earlier are checked, and the message names the earlier one as it was
      // first typed.
      for (const auto& [other, typed] : typedAs)
        if (other != &e && other->group == e.group) throw ArgumentError(named + ": not allowed with argument " + typed);
    }
    // typedAs is keyed by entry, so given and typed list each option once, in order of first
    // appearance.
    const bool first = typedAs.emplace(&e, m.typed).second;
    if (first) {
      result.given.push_back(a.flags.front());
      result.typed.push_back(m.typed);
    } else if (a.once && applied) {
      // One value: a second would silently replace the first (another file,
      // another count).
      throw ArgumentError(named + ": given more than once (" + pyRepr(result.ns[a.dest]) + ", then " +
                          pyRepr(converted) + "); give it once");
    }
    // Help ends the scan at once; words after it are not checked, and required options are not
    // checked either.
    switch (a.action) {
      case Action::Help:
        throw HelpRequested{};
      case Action::StoreTrue:
        result.ns[a.dest] = true;
        break;
      case Action::Store:
        result.ns[a.dest] = converted;
        break;
      case Action::Append: {
        Json& list = result.ns[a.dest];
        // On its first occurrence, a null or other non-list default is replaced by a new list; a
        // list default is appended to.
        if (!list.is_array()) list = Json::array();
        list.push_back(converted);
        break;
      }
    }
  }
  // The earlier break leaves i at "--", so "--" itself and every word after it go to extras.
  for (; i < args.size(); ++i) result.extras.push_back(args[i]);

  // When values are not applied, required options may be missing.
  if (!applied) return result;
  std::string missing;
  for (const auto& e : entries_)
    if (e.arg.required && !typedAs.count(&e)) missing += (missing.empty() ? "" : ", ") + argName(e);
  if (!missing.empty())
    throw ArgumentError("the following arguments are required: " + missing +
                        (requiredHint_.empty() ? "" : "; " + requiredHint_));
  return result;
}

ParseResult ArgumentParser::parseKnownArgsOrThrow(const std::vector<std::string>& args) const {
  try {
    return parse(args);
  } catch (const HelpRequested&) {
    // Callers without output streams get help as an ordinary ArgumentError.
    throw ArgumentError("help requested");
  }
}

ParseResult ArgumentParser::parseOrExit(const std::vector<std::string>& args, bool applied, std::ostream& out,
                                        std::ostream& err) const {
  // Neither catch returns: help exits with status 0, and error() throws ProcessExit{2}.
  try {
    return parse(args, applied);
  } catch (const HelpRequested&) {
    out << formatHelp();
    out.flush();
    throw ProcessExit{0};
  } catch (const ArgumentError& e) {
    error(e.what(), err);
  }
}

void ArgumentParser::error(const std::string& message, std::ostream& err) const {
  err << formatUsage() << prog_ << ": error: " << message << "\n";
  err.flush();
  throw ProcessExit{2};
}

void ArgumentParser::rejectExtras(const ParseResult& r, std::ostream& err) const {
  if (r.extras.empty()) return;
  std::string joined;
  // Leftover words are listed in order, separated by spaces.
  for (const auto& x : r.extras) joined += (joined.empty() ? "" : " ") + x;
  error("unrecognized arguments: " + joined, err);
}

ParseResult ArgumentParser::parse_known_args(const std::vector<std::string>& args, std::ostream& out,
                                             std::ostream& err) const {
  return parseOrExit(args, true, out, err);
}

Json ArgumentParser::parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const {
  return parse_all(args, out, err).ns;
}

ParseResult ArgumentParser::parse_all(const std::vector<std::string>& args, std::ostream& out,
                                      std::ostream& err) const {
  ParseResult r = parseOrExit(args, true, out, err);
  rejectExtras(r, err);
  return r;
}

ParseResult ArgumentParser::parse_rest(const std::vector<std::string>& args, std::ostream& out,
                                       std::ostream& err) const {
  // Runs with applied false: required and once checks are skipped, but leftovers are still
  // refused.
  ParseResult r = parseOrExit(args, false, out, err);
  rejectExtras(r, err);
  return r;
}

int ArgumentParser::textWidth() const {
  int columns = width_ > 0 ? width_ : terminalColumns();
  // Two columns are kept free, with at least 11 left: COLUMNS=80 gives 78.
  return std::max(columns - 2, 11);
}

// "usage: prog [-h] [--a A | --b] --c C", wrapped after the program name.
std::string ArgumentParser::formatUsage() const {
  std::vector<std::string> parts;
  auto single = [](const Argument& a) {
    std::string s = a.flags.front();
    if (takesValue(a.action)) s += " " + a.metavar;
    return s;
  };
  // Group members are bracketed together only when all of them are consecutive and there is more
  // than one; otherwise each shows alone.
  for (size_t i = 0; i < entries_.size();) {
    const Entry& e = entries_[i];
    if (e.group >= 0) {
      size_t j = i;
      std::string inner;
      while (j < entries_.size() && entries_[j].group == e.group) {
        inner += (inner.empty() ? "" : " | ") + single(entries_[j].arg);
        ++j;
      }
      size_t total = 0;
      for (const auto& x : entries_)
        if (x.group == e.group) ++total;
      if (j - i == total && total > 1) {
        parts.push_back("[" + inner + "]");
        i = j;
        continue;
      }
    }
    if (e.arg.required) {
      // Unbracketed, so a line may break between the flag and its value.
      std::istringstream words(single(e.arg));
      for (std::string w; words >> w;) parts.push_back(w);
    } else {
      parts.push_back("[" + single(e.arg) + "]");
    }
    ++i;
  }
  const std::string prefix = "usage: ";
  std::string oneLine = prog_;
  for (const auto& p : parts) oneLine += " " + p;
  size_t width = static_cast<size_t>(textWidth());
  // The usage goes on one line when "usage: " plus the whole line fits in the width.
  if (prefix.size() + oneLine.size() <= width) return prefix + oneLine + "\n";

  auto getLines = [&](const std::vector<std::string>& items, const std::string& indent, bool withPrefix) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    // Starts one below the indent because each item adds its length plus one space.
    size_t lineLen = (withPrefix ? prefix.size() : indent.size()) - 1;
    auto flush = [&] {
      std::string s = indent;
      for (size_t k = 0; k < line.size(); ++k) s += (k ? " " : "") + line[k];
      lines.push_back(s);
      line.clear();
    };
    for (const auto& item : items) {
      if (lineLen + 1 + item.size() > width && !line.empty()) {
        flush();
        lineLen = indent.size() - 1;
      }
      line.push_back(item);
      lineLen += item.size() + 1;
    }
    if (!line.empty()) flush();
    // The first line loses its indent because "usage: " is put in front of it below.
    if (withPrefix && !lines.empty()) lines[0] = lines[0].substr(indent.size());
    return lines;
  };
  std::vector<std::string> lines;
  // When "usage: prog" takes at most three quarters of the width, continuation lines line up after
  // the program name. Otherwise the name stands alone and the options are indented by the width of
  // "usage: ".
  if (prefix.size() + prog_.size() <= 0.75 * static_cast<double>(width)) {
    std::vector<std::string> items{prog_};
    items.insert(items.end(), parts.begin(), parts.end());
    lines = getLines(items, std::string(prefix.size() + prog_.size() + 1, ' '), true);
  } else {
    lines = getLines(parts, std::string(prefix.size(), ' '), false);
    lines.insert(lines.begin(), prog_);
  }
  std::string out = prefix;
  for (size_t k = 0; k < lines.size(); ++k) out += (k ? "\n" : "") + lines[k];
  return out + "\n";
}

std::string ArgumentParser::formatHelp() const {
  const size_t width = static_cast<size_t>(textWidth());
  const size_t indent = 2;
  std::vector<std::string> invocations;
  size_t longest = 0;
  for (const auto& e : entries_) {
    std::string inv;
    for (const auto& f : e.arg.flags)
      inv += (inv.empty() ? "" : ", ") + f + (takesValue(e.arg.action) ? " " + e.arg.metavar : "");
    longest = std::max(longest, inv.size() + indent);
    invocations.push_back(inv);
  }
  // Example at width 78: the cap is min(24, 58) = 24. A longest invocation "--vpc-id VPC_ID" of 15
  // characters plus indent gives 17, so helpPosition is 19, actionWidth 15 and helpWidth 59.
  const size_t maxHelpPosition = std::min<size_t>(24, std::max<size_t>(width > 20 ? width - 20 : 0, indent * 2));
  const size_t helpPosition = std::min(longest + 2, maxHelpPosition);
  const size_t helpWidth = std::max<size_t>(width > helpPosition ? width - helpPosition : 0, 11);
  const size_t actionWidth = helpPosition - indent - 2;

  std::string out = formatUsage() + "\n";
  if (!description_.empty()) {
    for (const auto& l : wrap(description_, width)) out += l + "\n";
    out += "\n";
  }
  // With no options, the trailing blank line is dropped.
  if (entries_.empty()) return out.substr(0, out.size() - 1);
  out += "options:\n";
  for (size_t k = 0; k < entries_.size(); ++k) {
    const std::string& inv = invocations[k];
    const auto& help = entries_[k].arg.help;
    std::string pad(indent, ' ');
    if (!help || help->empty()) {
      out += pad + inv + "\n";
      continue;
    }
    auto lines = wrap(*help, helpWidth);
    if (lines.empty()) lines.push_back("");
    // An invocation that fits is padded to the help column; a longer one puts its help on the next
    // line at helpPosition.
    if (inv.size() <= actionWidth) {
      std::string head = pad + inv;
      head.resize(indent + actionWidth, ' ');
      out += head + "  " + lines[0] + "\n";
    } else {
      out += pad + inv + "\n" + std::string(helpPosition, ' ') + lines[0] + "\n";
    }
    for (size_t l = 1; l < lines.size(); ++l) out += std::string(helpPosition, ' ') + lines[l] + "\n";
  }
  // The epilog ends with exactly one newline whether or not it brought its own.
  if (!epilog_.empty()) out += "\n" + epilog_ + (epilog_.back() == '\n' ? "" : "\n");
  return out;
}

std::vector<std::string> argsOf(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::string progName(const char* argv0) {
  std::string s = argv0 ? argv0 : "";
  auto slash = s.find_last_of('/');
  // "/usr/bin/tool" gives "tool"; a name without a slash is returned unchanged, and null gives "".
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace trelmark::argparse
