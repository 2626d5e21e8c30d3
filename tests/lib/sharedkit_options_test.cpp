/*
 * Unit checks of the option readers in Common, with no AWS peer: the two validators, the global
 * reader that fills an output Json from a migration document, the per-account reader and the spoke
 * gateway tag parser. Readers write into a caller-supplied Json and report values of the wrong
 * kind through ERROR log lines without stopping. A required key that is absent throws KeyError
 * naming that key, after earlier keys have already been written. Each test clears process state
 * before and after, so log capture and exit handling start fresh.
 */
#include <gtest/gtest.h>

#include <functional>

#include "lib/sharedkit.h"
#include "package/exceptions.h"
#include "support/test_support.h"

using trelmark::Common;
using trelmark::Json;

namespace {

class CommonOptions : public ::testing::Test {
 protected:
  void SetUp() override { trelmark::testing::resetProcessState(); }
  void TearDown() override { trelmark::testing::resetProcessState(); }
};

// Builds the smallest document the global reader accepts; configSection becomes the config member,
// so each test supplies only the option values it exercises.
Json migration(const char* configSection) {
  Json d = Json::parse(R"({
    "quillvane": {"tf_controller_access": {"username": "admin"}},
    "terraform": {"tf_cloud": false, "module_name": "m", "terraform_version": "1.5.0",
                  "quillvane_provider": "3.1", "aws_provider": 5}
  })");
  d["config"] = Json::parse(configSection);
  return d;
}

}  // namespace

TEST_F(CommonOptions, ValidatorsReportWrongKindsOnly) {
  struct Case {
    Json input;
    bool boolError, stringError;
  };
  // The boolean check accepts only true and false, the string check accepts any string including
  // the empty one, and neither treats 1 or 0 as valid.
  const std::vector<Case> cases = {
      {true, false, true}, {false, false, true}, {nullptr, true, true}, {"yes", true, false},
      {1, true, true},     {0, true, true},      {"", true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.input.dump());
    trelmark::testing::LogCapture capture;
    Common::validateBoolean("Global", "add_vpc_cidr", tc.input);
    Common::validateString("account", "name", tc.input);
    std::vector<std::string> expected;
    if (tc.boolError) expected.push_back("Invalid Global option add_vpc_cidr. Valid input is True or False.");
    if (tc.stringError) expected.push_back("Invalid account option name. Valid input is a string");
    EXPECT_EQ(capture.messages(), expected);
    // Problems are logged at ERROR and the calls return normally, so both lines can appear for one
    // input.
    for (const auto& r : capture.records()) EXPECT_EQ(r.level, trelmark::logging::ERROR);
  }
}

TEST_F(CommonOptions, GlobalOptionsDefaultsValidationAndQuotedTexts) {
  trelmark::testing::LogCapture capture;
  // configure_gw_name already exists, so it is overwritten in place and keeps its first position
  // in the dump; keep is left alone.
  Json yaml = {{"configure_gw_name", "stale"}, {"keep", 1}};
  Common::readGlobalConfigOption(
      migration(R"({"add_vpc_cidr": true, "filter_vgw_routes": null, "configure_gw_lb_ep": "yes",
                   "deploy_dummy_spokes": 1, "unlisted": true, "import_resources": false,
                   "exitgate_backup_dir": "backups"})"),
      yaml);
  // Options absent from config default to false. Present ones are copied even when invalid, and
  // unlisted is not copied. exitgate_backup_dir lands under exitgate_backups_dir, and the three
  // version fields become quoted text: 5 becomes "5", with the quotes inside the string.
  EXPECT_EQ(yaml.dump(),
            R"({"configure_gw_name":false,"keep":1,"configure_spoke_advertisement":false,"add_vpc_cidr":true,)"
            R"("filter_vgw_routes":null,"filter_tgw_routes":false,"configure_gw_lb_ep":"yes",)"
            R"("configure_transit_gw_egress":false,"configure_spoke_gw_hs":false,"migrate_exitgate_eip":false,)"
            R"("deploy_2_spokes_only":false,"deploy_dummy_spokes":1,"migrate_exitgate_one_spoke_per_az":false,)"
            R"("import_resources":false,"exitgate_backups_dir":"backups","tf_controller_access":{"username":"admin"},)"
            R"("tf_cloud":false,"module_name":"m","terraform_version":"\"1.5.0\"","quillvane_provider":"\"3.1\"",)"
            R"("aws_provider":"\"5\""})");
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Invalid Global option filter_vgw_routes. Valid input is True or False.",
                                      "Invalid Global option configure_gw_lb_ep. Valid input is True or False.",
                                      "Invalid Global option deploy_dummy_spokes. Valid input is True or False."}));
}

TEST_F(CommonOptions, GlobalQuotedTextIsNotEscapedAndFloatsKeepTheirForm) {
  Json d = migration(R"({"import_resources": 1, "exitgate_backup_dir": "b"})");
  // The value already carries quotes, and the reader adds another pair without escaping, giving
  // ""1.5"". A float keeps its 1.5 form, and true is written as True.
  d["terraform"]["terraform_version"] = "\"1.5\"";
  d["terraform"]["quillvane_provider"] = 1.5;
  d["terraform"]["aws_provider"] = true;
  Json yaml = Json::object();
  Common::readGlobalConfigOption(d, yaml);
  EXPECT_EQ(yaml["terraform_version"], "\"\"1.5\"\"");
  EXPECT_EQ(yaml["quillvane_provider"], "\"1.5\"");
  EXPECT_EQ(yaml["aws_provider"], "\"True\"");
}

TEST_F(CommonOptions, GlobalReaderStopsAtTheFirstMissingRequiredKey) {
  struct Case {
    std::function<void(Json&)> edit;
    std::string key;
  };
  // The cases follow the reader's order of lookups: config first, then the two required config
  // keys, then tf_controller_access, then the terraform section and aws_provider within it.
  const std::vector<Case> cases = {
      {[](Json& d) { d.erase("config"); }, "config"},
      {[](Json& d) { d["config"].erase("import_resources"); }, "import_resources"},
      {[](Json& d) { d["config"].erase("exitgate_backup_dir"); }, "exitgate_backup_dir"},
      {[](Json& d) { d["quillvane"].erase("tf_controller_access"); }, "tf_controller_access"},
      {[](Json& d) { d.erase("terraform"); }, "terraform"},
      {[](Json& d) { d["terraform"].erase("aws_provider"); }, "aws_provider"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    Json d = migration(R"({"import_resources": 1, "exitgate_backup_dir": "b"})");
    tc.edit(d);
    Json yaml = Json::object();
    try {
      Common::readGlobalConfigOption(d, yaml);
      ADD_FAILURE() << "no error";
    } catch (const trelmark::KeyError& e) {
      EXPECT_EQ(e.key(), tc.key);
    }
    // Without config nothing is written. In every other case migrate_exitgate_one_spoke_per_az is
    // stored before the missing key stops the reader, so the output is partial.
    if (tc.key != "config") {
      EXPECT_EQ(yaml["migrate_exitgate_one_spoke_per_az"], false);  // written before the stop
    }
  }
}

TEST_F(CommonOptions, AccountOptions) {
  struct Case {
    const char* what;
    const char* account;
    const char* expected;
    std::vector<std::string> errors;
  };
  const char* rest = R"("velox": true, "max_velox_performance": null, "spoke_ha": "Yes", "spoke_gw_size": "t3.small")";
  // In the plain case the name is trimmed to prod, account_id is not copied, and velox and
  // spoke_ha become lower-case text; null stays null. A blank name is replaced by aws- plus the
  // id, so a numeric 222 gives aws-222, and onboard_account defaults to false.
  const std::vector<Case> cases = {
      {"plain",
       R"({"account_id": "111", "account_name": "  prod  ", "enable_spoke_egress": true, "onboard_account": "x")",
       R"({"onboard_account":"x","account_name":"prod","enable_spoke_egress":true,"velox":"true",)"
       R"("max_velox_performance":null,"spoke_ha":"yes","spoke_gw_size":"t3.small"})",
       {}},
      {"blank name from a numeric id",
       R"({"account_id": 222, "account_name": "   ")",
       R"({"onboard_account":false,"account_name":"aws-222","velox":"true","max_velox_performance":null,)"
       R"("spoke_ha":"yes","spoke_gw_size":"t3.small"})",
       {}},
      {"name not a string",
       R"({"account_id": "1", "account_name": 42, "enable_spoke_egress": "no")",
       R"({"onboard_account":false,"account_name":42,"enable_spoke_egress":"no","velox":"true",)"
       R"("max_velox_performance":null,"spoke_ha":"yes","spoke_gw_size":"t3.small"})",
       {"**Error** account_name must be a string",
        "Invalid account option enable_spoke_egress. Valid input is True or False."}},
      {"name missing",
       R"({"account_id": "1")",
       R"({"onboard_account":false,"velox":"true","max_velox_performance":null,"spoke_ha":"yes","spoke_gw_size":"t3.small"})",
       {"**Error** missing account_name attribute"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    trelmark::testing::LogCapture capture;
    Json yaml = Json::object();
    Common::readAccountOption(Json::parse(std::string(tc.account) + ", " + rest + "}"), yaml);
    EXPECT_EQ(yaml.dump(), tc.expected);
    // A name that is not a string is kept as given with an ERROR line. A missing name only logs,
    // and leaves account_name out of the result.
    EXPECT_EQ(capture.messages(), tc.errors);
  }

  // No account_id is needed here, since the name is not blank. Text values are lower-cased, false
  // becomes the string false, and a null spoke_gw_size stays null.
  Json yaml = Json::object();
  Common::readAccountOption(
      Json::parse(R"({"account_name": "a", "velox": "FAST", "max_velox_performance": "High", "spoke_ha": false,
                      "spoke_gw_size": null})"),
      yaml);
  EXPECT_EQ(yaml["velox"], "fast");
  EXPECT_EQ(yaml["max_velox_performance"], "high");
  EXPECT_EQ(yaml["spoke_ha"], "false");
  EXPECT_TRUE(yaml["spoke_gw_size"].is_null());
}

TEST_F(CommonOptions, AccountReaderStopsAtTheFirstMissingRequiredKey) {
  struct Case {
    const char* account;
    std::string key;
  };
  // The first case has velox but a blank name, and it reports account_id. So the id is looked up
  // for the blank-name fallback before the other required keys are checked.
  const std::vector<Case> cases = {
      {R"({"account_name": " ", "velox": 1})", "account_id"},
      {R"({"account_name": "a", "max_velox_performance": 1, "spoke_ha": 1, "spoke_gw_size": 1})", "velox"},
      {R"({"account_name": "a", "velox": 1, "spoke_ha": 1, "spoke_gw_size": 1})", "max_velox_performance"},
      {R"({"account_name": "a", "velox": 1, "max_velox_performance": 1, "spoke_gw_size": 1})", "spoke_ha"},
      {R"({"account_name": "a", "velox": 1, "max_velox_performance": 1, "spoke_ha": 1})", "spoke_gw_size"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    Json yaml = Json::object();
    try {
      Common::readAccountOption(Json::parse(tc.account), yaml);
      ADD_FAILURE() << "no error";
    } catch (const trelmark::KeyError& e) {
      EXPECT_EQ(e.key(), tc.key);
    }
  }
}

TEST_F(CommonOptions, ExtractSpokeGwTag) {
  struct Case {
    Json tag;
    std::optional<std::string> expected;  // nullopt with exits=false: no tag
    bool exits;
  };
  // Null or empty gives no tag, and a value holding a colon comes back unchanged. Otherwise the
  // comma-separated items pair up as key:value, keeping spaces and an empty value. The last three
  // values cannot be paired this way and end the run.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, false},
      {"", std::nullopt, false},
      {"Env,prod:x", "Env,prod:x", false},
      {":", ":", false},
      {"Env,prod,Team,net", "Env:prod,Team:net", false},
      {",,Env,prod", "Env:prod", false},
      {"Env,,Team,net", "Env:,Team:net", false},
      {"Env, prod", "Env: prod", false},
      {"Env,prod,", std::nullopt, true},
      {"Env", std::nullopt, true},
      {",,,", std::nullopt, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tag.dump());
    trelmark::testing::LogCapture capture;
    try {
      EXPECT_EQ(Common::extractSpokeGwTag(tc.tag), tc.expected);
      EXPECT_FALSE(tc.exits);
      EXPECT_TRUE(capture.messages().empty());
    } catch (const trelmark::ProcessExit& e) {
      EXPECT_TRUE(tc.exits);
      EXPECT_EQ(e.status, 1);
      // The exit logs exactly one line, at ERROR, echoing the raw value, and the status is 1.
      EXPECT_EQ(capture.messages(),
                std::vector<std::string>{"spoke_gw_tag: " + tc.tag.get<std::string>() + " mismatched"});
      EXPECT_EQ(capture.records().at(0).level, trelmark::logging::ERROR);
    }
  }
  // A value that is neither null nor a string is thrown to the caller as a configuration error,
  // not a logged exit.
  EXPECT_THROW(Common::extractSpokeGwTag(42), trelmark::ConfigError);
  EXPECT_THROW(Common::extractSpokeGwTag(Json::array({"Env", "prod"})), trelmark::ConfigError);
}
