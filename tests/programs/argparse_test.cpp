// The option sets of the trelmark program, parsed and printed as users see them.
#include "programs/argparse.h"

#include <gtest/gtest.h>

#include <sstream>

#include "package/exceptions.h"
#include "programs/trelmark_options.h"

namespace trelmark {
namespace {

using argparse::ArgumentError;
using Args = std::vector<std::string>;

// Each call builds a new pair of parsers, so no case sees another's state; "trelmark" is the
// program name that usage and error lines print.
TrelmarkParsers parsers() { return buildParsers("trelmark", 80); }

struct KnownCase {
  const char* name;
  Args args;
  // Overlaid on the defaults of the test's loop, so a case lists only what it changes.
  Json expected;  // the destinations that differ from the defaults
  // Arguments the parser does not know, with any values they take, kept in the order given.
  Args extras;
};

TEST(ArgfileParser, ReadsTheYamlModeOptions) {
  const KnownCase cases[] = {
      {"defaults", {}, Json::object(), {}},
      {"value and integer", {"--yaml_file", "a.yaml", "--cmdcnt", "3"}, {{"yaml_file", "a.yaml"}, {"cmdcnt", 3}}, {}},
      {"negative integer as a value", {"--cmdcnt", "-2"}, {{"cmdcnt", -2}}, {}},
      {"value after =", {"--cmdcnt=-3", "--yaml_file=b.yaml"}, {{"cmdcnt", -3}, {"yaml_file", "b.yaml"}}, {}},
      {"empty value after =", {"--yaml_file="}, {{"yaml_file", ""}}, {}},
      {"unambiguous prefixes",
       {"--yaml=c.yaml", "--dry", "--s3"},
       {{"yaml_file", "c.yaml"}, {"dry_run", true}, {"s3_download_only", true}},
       {}},
      {"--vpc is a prefix of --vpcs and every occurrence appends",
       {"--vpc", "vpc-1", "--vpcs", "111:vpc-2,vpc-3"},
       {{"vpcs", {"vpc-1", "111:vpc-2,vpc-3"}}},
       {}},
      {"an empty value is a value", {"--vpc", "", "--yaml_file", ""}, {{"vpcs", {""}}, {"yaml_file", ""}}, {}},
      {"clear_s3 goes with revert", {"--clear_s3", "--revert"}, {{"clear_s3", true}, {"revert", true}}, {}},
      {"unknown options and their values are set aside in order",
       {"--yaml_file", "m.yaml", "--profile", "p", "--controller-password", "pw", "-h", "--region=r"},
       {{"yaml_file", "m.yaml"}},
       {"--profile", "p", "--controller-password", "pw", "-h", "--region=r"}},
      {"-- and everything after it are set aside", {"--", "--revert"}, Json::object(), {"--", "--revert"}},
      {"a value may hold blanks or start with a dash and a blank",
       {"--yaml_file", "- a b"},
       {{"yaml_file", "- a b"}},
       {}},
      {"integer with blanks and underscores", {"--cmdcnt", " 1_0 "}, {{"cmdcnt", 10}}, {}},
  };
  // The argfile parser holds only the YAML-mode options; parseKnownArgsOrThrow returns the
  // destinations in ns and sets unknown arguments aside in extras instead of failing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parsers().argfile_parser.parseKnownArgsOrThrow(c.args);
    // Value options with no default are null and cmdcnt is -1; the flags start false. vpcs stays
    // null until given and then holds every value in order, whichever prefix spelled it.
    Json expected = {{"yaml_file", nullptr},
                     {"cmdcnt", -1},
                     {"revert", false},
                     {"cleanup", false},
                     {"s3_download_only", false},
                     {"dry_run", false},
                     {"clear_s3", false},
                     {"span_rating_table", nullptr},
                     {"vpcs", nullptr}};
    // Each differing destination replaces its default. For "value and integer" this gives
    // yaml_file "a.yaml" and cmdcnt 3, with the rest as above.
    for (auto& [k, v] : c.expected.items()) expected[k] = v;
    EXPECT_EQ(r.ns, expected);
    EXPECT_EQ(r.extras, c.extras);
  }
}

struct ErrorCase {
  const char* name;
  Args args;
  std::string message;
};

// Every case must throw ArgumentError with exactly this text. Checks run in order, so a bad
// integer is named even where a group conflict also exists.
TEST(ArgfileParser, RefusesBadOptions) {
  const ErrorCase cases[] = {
      {"exclusive group, later one named first",
       {"--revert", "--cmdcnt", "2"},
       "argument --cmdcnt: not allowed with argument --revert"},
      {"exclusive group, other order",
       {"--cmdcnt", "2", "--revert"},
       "argument --revert: not allowed with argument --cmdcnt"},
      {"two flags of the group",
       {"--cleanup", "--s3_download_only"},
       "argument --s3_download_only: not allowed with argument --cleanup"},
      {"not an integer", {"--cmdcnt", "x"}, "argument --cmdcnt: invalid int value: 'x'"},
      {"a bad value is reported before a conflict",
       {"--revert", "--cmdcnt", "x"},
       "argument --cmdcnt: invalid int value: 'x'"},
      {"not an integer after =", {"--cmdcnt=1.5"}, "argument --cmdcnt: invalid int value: '1.5'"},
      {"integer too large", {"--cmdcnt", "99999999999"}, "argument --cmdcnt: invalid int value: '99999999999'"},
      {"missing value at the end", {"--cmdcnt"}, "argument --cmdcnt: expected one argument"},
      {"option where the value belongs", {"--yaml_file", "--revert"}, "argument --yaml_file: expected one argument"},
      {"unknown option where the value belongs", {"--yaml_file", "-x"}, "argument --yaml_file: expected one argument"},
      {"ambiguous prefix", {"--c"}, "ambiguous option: --c could match --cmdcnt, --cleanup, --clear_s3"},
      {"ambiguous prefix even in a value's place",
       {"--yaml_file", "--c"},
       "ambiguous option: --c could match --cmdcnt, --cleanup, --clear_s3"},
      {"a flag takes no value", {"--revert=yes"}, "argument --revert: ignored explicit argument 'yes'"},
      // A second value would silently take the first one's place.
      {"a value given twice",
       {"--yaml_file", "a", "--yaml=b"},
       "argument --yaml: given more than once ('a', then 'b'); give it once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parsers().argfile_parser.parseKnownArgsOrThrow(c.args);
      // Reached only when parsing returned; any exception other than ArgumentError escapes the
      // catch and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// The direct-road parser holds the argfile options plus its own, five of them required, and an
// exact option name wins over a longer one it is a prefix of.
TEST(DirectRoadParser, HoldsTheParentOptionsAndItsOwn) {
  Args required = {"--controller-ip", "10.0.0.1", "--controller-user", "admin",
                   "--profile",       "p",        "--region",          "us-east-1",
                   "--vpc",           "vpc-1"};
  auto r = parsers().parser.parseKnownArgsOrThrow(required);
  EXPECT_EQ(r.ns["vpc"], "vpc-1");  // exact name beats the longer --vpcs
  EXPECT_TRUE(r.ns["vpcs"].is_null());
  // Destinations of options with dashes use underscores, as controller_password and
  // replace_nat_gw_only show.
  EXPECT_EQ(r.ns["backupdir"], "backups");
  EXPECT_EQ(r.ns["cmdcnt"], -1);
  EXPECT_EQ(r.ns["controller_password"], nullptr);
  EXPECT_EQ(r.ns["replace_nat_gw_only"], false);

  Args more = required;
  // "--controller-pass" and "--replace" are each a prefix of only one option, so they are read as
  // --controller-password and --replace-nat-gw-only.
  more.insert(more.end(), {"--controller-pass", "pw", "--replace", "--revert", "--vpcs", "v"});
  r = parsers().parser.parseKnownArgsOrThrow(more);
  EXPECT_EQ(r.ns["controller_password"], "pw");
  EXPECT_EQ(r.ns["replace_nat_gw_only"], true);
  EXPECT_EQ(r.ns["revert"], true);
  EXPECT_EQ(r.ns["vpcs"], Json({"v"}));

  // The required message lists the missing options in declaration order and ends with the YAML
  // alternative. An ambiguous prefix names its candidates but not the value given after =, so the
  // text keeps no secret.
  const ErrorCase cases[] = {
      {"required options",
       {},
       "the following arguments are required: --controller-ip, --controller-user, --profile, --region, --vpc; "
       "or run a mode with --yaml_file FILE"},
      {"ambiguous prefix shows no value",
       {"--controller=secret"},
       "ambiguous option: --controller could match --controller-ip, --controller-user, --controller-password"},
      {"help takes no value", {"-hx"}, "argument -h: ignored explicit argument 'x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parsers().parser.parseKnownArgsOrThrow(c.args);
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// An error names the option as the operator typed it, never the longer one
// a prefix was read as: on the YAML road "--vpc" is read as --vpcs.
TEST(BothParsers, ErrorsNameTheOptionAsTyped) {
  // Every required option but --vpc, so the direct cases add --vpc themselves and only their own
  // error can fire.
  const Args required = {"--controller-ip", "i", "--controller-user", "u", "--profile", "p", "--region", "r"};
  struct Case {
    const char* name;
    bool direct;  // the direct road's parser, after its required options
    Args args;
    std::string message;
  };
  const Case cases[] = {
      {"--vpc read as --vpcs, last on the line", false, {"--vpc"}, "argument --vpc: expected one argument"},
      {"--vpc read as --vpcs, an option in its value's place",
       false,
       {"--vpc", "--revert"},
       "argument --vpc: expected one argument"},
      {"--vpc itself, last on the line", true, {"--vpc"}, "argument --vpc: expected one argument"},
      {"a prefix of a direct-road option",
       true,
       {"--vpc", "v", "--controller-p"},
       "argument --controller-p: expected one argument"},
      {"a prefix with a bad integer", false, {"--cmd", "x"}, "argument --cmd: invalid int value: 'x'"},
      {"a prefix with a bad integer after =", false, {"--cm=1.5"}, "argument --cm: invalid int value: '1.5'"},
      {"two prefixes of one exclusive group",
       false,
       {"--rev", "--cmd=2"},
       "argument --cmd: not allowed with argument --rev"},
      {"the other one as first typed",
       false,
       {"--s3", "--revert", "--s3_download_only"},
       "argument --revert: not allowed with argument --s3"},
      {"a prefix of a flag given a value", false, {"--dry=yes"}, "argument --dry: ignored explicit argument 'yes'"},
      {"an ambiguous prefix shows what was typed, no value",
       false,
       {"--cl=x"},
       "ambiguous option: --cl could match --cleanup, --clear_s3"},
  };
  // One pair of parsers serves every case; the expected errors show that parsing leaves nothing
  // behind that changes the next case.
  auto p = parsers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Direct cases start with the required options so that the missing-options error does not come
    // first.
    Args args = c.direct ? required : Args{};
    args.insert(args.end(), c.args.begin(), c.args.end());
    try {
      (c.direct ? p.parser : p.argfile_parser).parseKnownArgsOrThrow(args);
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // What the programs' own checks name: each option given once, as first typed.
  const auto r = p.argfile_parser.parseKnownArgsOrThrow({"--vp", "a", "--dry", "--vpcs=b", "--yaml_file", "y"});
  // given lists each option once by its full name, in order of first appearance: "--vp" and
  // "--vpcs=b" are both --vpcs, and "--dry" is --dry_run. typed keeps the spelling used at that
  // first appearance.
  EXPECT_EQ(r.given, (Args{"--vpcs", "--dry_run", "--yaml_file"}));
  EXPECT_EQ(r.typed, (Args{"--vp", "--dry", "--yaml_file"}));
}

// Runs a program-style parse and returns the exit status it ends with, or -1.
int exitStatusOf(const std::function<void()>& parse) {
  // Returns the status carried by ProcessExit, or -1 when the parse returned normally. Any other
  // exception passes through to the test.
  try {
    parse();
  } catch (const ProcessExit& e) {
    return e.status;
  }
  return -1;
}

// Once a parse fails, the stream-taking form prints the usage and one error line to err and
// nothing to out. It then ends with status 2 by throwing ProcessExit. The argfile parser's usage
// has no [-h].
TEST(DirectRoadParser, BadOptionsPrintUsageAndErrorWithStatus2) {
  auto p = parsers();
  std::ostringstream out, err;
  EXPECT_EQ(exitStatusOf([&] { p.argfile_parser.parse_known_args({"--cmdcnt", "2", "--cleanup"}, out, err); }), 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "usage: trelmark [--yaml_file YAML_FILE]\n"
            "                [--cmdcnt CMDCNT | --revert | --cleanup | --s3_download_only]\n"
            "                [--dry_run] [--clear_s3]\n"
            "                [--span_rating_table SPAN_RATING_TABLE] [--vpcs VPCS]\n"
            "trelmark: error: argument --cleanup: not allowed with argument --cmdcnt\n");

  std::ostringstream out2, err2;
  Args withExtra = {
      "--controller-ip", "i",      "--controller-user", "u", "--profile", "p", "--region", "r", "--vpc", "v",
      "stray",           "--bogus"};
  // parse_args refuses what parse_known_args would set aside: the positional "stray" and the
  // unknown "--bogus" are named in the order given.
  EXPECT_EQ(exitStatusOf([&] { p.parser.parse_args(withExtra, out2, err2); }), 2);
  EXPECT_NE(err2.str().find("\ntrelmark: error: unrecognized arguments: stray --bogus\n"), std::string::npos);
}

TEST(DirectRoadParser, HelpPrintsEveryOptionAndEndsWithStatus0) {
  auto p = parsers();
  std::ostringstream out, err;
  // Help wins over errors that come after it on the line.
  EXPECT_EQ(exitStatusOf([&] { p.parser.parse_args({"-h", "--cmdcnt", "x"}, out, err); }), 0);
  EXPECT_EQ(err.str(), "");
  // Help goes to out, with nothing on err. Option lines follow declaration order, argfile options
  // first, and descriptions that are too long wrap onto indented lines.
  EXPECT_EQ(out.str(), R"(usage: trelmark [-h] [--yaml_file YAML_FILE]
                [--cmdcnt CMDCNT | --revert | --cleanup | --s3_download_only]
                [--dry_run] [--clear_s3]
                [--span_rating_table SPAN_RATING_TABLE] [--vpcs VPCS]
                [--account-name ACCOUNT_NAME] [--backupdir BACKUPDIR]
                --controller-ip CONTROLLER_IP --controller-user
                CONTROLLER_USER [--controller-password CONTROLLER_PASSWORD]
                [--fqdn] [--greenfield] [--ha-public-subnet HA_PUBLIC_SUBNET]
                [--velox] [--nat-gw-tag NAT_GW_TAG]
                [--network-domain NETWORK_DOMAIN] --profile PROFILE
                [--public-subnet PUBLIC_SUBNET] --region REGION
                [--spoke-gw-name SPOKE_GW_NAME]
                [--spoke-gw-size SPOKE_GW_SIZE] [--replace-nat-gw-only]
                [--transit-gw TRANSIT_GW] --vpc VPC

Trelmark

options:
  -h, --help            show this help message and exit
  --yaml_file YAML_FILE
  --cmdcnt CMDCNT       limit number of commands to 1, 2, and etc. Default to
                        0, means unlimited. Given as 0, it processes no NAT
                        gateway; left out, there is no limit.
  --revert              undo the steps recorded for the VPC, newest first
  --cleanup             run the mode's clean-up instead of its steps
  --s3_download_only    only download the VPC's backup folder from S3
  --dry_run             log what the mode would do and change nothing
  --clear_s3            delete the VPC's backup folder in S3 first, then run
                        the operation given (the run, --revert, which uploads
                        the folder again, or --s3_download_only: after a full
                        revert, --clear_s3 --s3_download_only removes the
                        copy)
  --span_rating_table SPAN_RATING_TABLE
                        Spoke gateway size
  --vpcs VPCS           list of vpcs in a single string separated by comma,
                        e.g., "<account_id>:<vpc_id1>,<vpc_id2>"
  --account-name ACCOUNT_NAME
                        Quillvane account name
  --backupdir BACKUPDIR
                        Directory to save backups to, defaults to backups
  --controller-ip CONTROLLER_IP
                        Controller IP
  --controller-user CONTROLLER_USER
                        Controller user
  --controller-password CONTROLLER_PASSWORD
                        Controller password
  --fqdn                Enable Egress FQDN Discovery on the Spoke Gateways
  --greenfield          Existing environment doesn't have any Spoke or
                        Standalone Gateways
  --ha-public-subnet HA_PUBLIC_SUBNET
                        Public subnet for HA gateway
  --velox               Enable VELOX on the Spoke Gateways
  --nat-gw-tag NAT_GW_TAG
                        Tag used to filter NAT gateways. The format should be
                        key:value.
  --network-domain NETWORK_DOMAIN
                        Network domain for Quillvane gateway
  --profile PROFILE     AWS Credentials Profile Name
  --public-subnet PUBLIC_SUBNET
                        Public subnet for Quillvane Gateway
  --region REGION       Region
  --spoke-gw-name SPOKE_GW_NAME
                        Spoke gateway name
  --spoke-gw-size SPOKE_GW_SIZE
                        Spoke gateway size
  --replace-nat-gw-only
                        Free up EIPs by replacing existing NAT gateways with
                        temporary ones
  --transit-gw TRANSIT_GW
                        The transit gateway to attach to
  --vpc VPC             VPC
)");
  // The same parser without help does not know -h.
  EXPECT_EQ(p.argfile_parser.parseKnownArgsOrThrow({"-h"}).extras, Args{"-h"});
}

TEST(MaskedCommandLine, HidesThePasswordUnderEveryAcceptedSpelling) {
  auto p = parsers();
  struct Case {
    Args args;
    std::string logged;
  };
  // The password is masked wherever it is a value: after a space or after =, under a prefix of its
  // name, and even when it starts with a dash. A following option, or nothing at all, leaves the
  // option unmasked because no value was given.
  const Case cases[] = {
      {{"--yaml_file", "m.yaml", "--controller-password", "s3cret", "--revert"},
       "--yaml_file m.yaml --controller-password **** --revert"},
      {{"--controller-password=s3cret"}, "--controller-password=****"},
      {{"--controller-pass", "s3cret"}, "--controller-pass ****"},
      {{"--controller-p=s3cret"}, "--controller-p=****"},
      {{"--controller-password", "-s3cret"}, "--controller-password ****"},
      {{"--controller-password", "--revert"}, "--controller-password --revert"},
      {{"--controller-password"}, "--controller-password"},
      {{"--controller-ip", "10.0.0.1", "--controller-user", "admin"},
       "--controller-ip 10.0.0.1 --controller-user admin"},
      {{"--vpc", "vpc-1", "--dry_run"}, "--vpc vpc-1 --dry_run"},
  };
  // The parser is passed so that prefixes such as "--controller-p" resolve to the password option.
  for (const auto& c : cases) EXPECT_EQ(maskedCommandLine(c.args, p.parser), c.logged);
}

}  // namespace
}  // namespace trelmark
