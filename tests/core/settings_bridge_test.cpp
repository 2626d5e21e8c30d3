/*
 * Tests SettingsBridge, which merges a config's top level with its vpc, controller, backup and
 * test sections into one set of fields, checks required keys in a fixed order while it is being
 * built, fills a default account name and builds a backup descriptor. Each test edits a fresh copy
 * of baseConfig through with(), constructs the bridge, then checks get/has, the descriptor or the
 * thrown error. Per the cases, a section overrides the top level, test wins over vpc and backup
 * wins over controller. A null never replaces an earlier value, and several tests check that the
 * input Json is left unchanged.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/SettingsBridge.h"
#include "package/exceptions.h"

using trelmark::Json;
using trelmark::SettingsBridge;

namespace {

// Passes every construction check. Its text account id "111" and vpc id "vpc-0a1b2c3d" give the
// relative path "backups/111/vpc-0a1b2c3d" that the descriptor tests expect.
Json baseConfig() {
  return Json::parse(R"({
    "id": "delete_exitgates_release_eips",
    "hs_mode": 1,
    "log_output_path": "/tmp/out",
    "vpc": {"vpc_id": "vpc-0a1b2c3d", "aws_account_id": "111", "role_name": "r", "region": "eu-west-1",
            "eips": ["1.2.3.4"]},
    "controller": {"controller_ip": "10.0.0.1", "aws_account_name": "acct"},
    "backup": {"backup_folder": "/data/out", "s3_bucket": "bkt", "exitgate_backup_dir": "backups"},
    "test": {"enable_test": false}
  })");
}

// The base configuration changed by `edit`.
Json with(std::function<void(Json&)> edit) {
  // Parses a fresh copy each call, so one case's edit never leaks into the next.
  Json c = baseConfig();
  edit(c);
  return c;
}

}  // namespace

// Each case edits the base config, builds the bridge and compares get(field) as Json, so an
// integer 2 is not equal to a text "2"; SCOPED_TRACE names the failing case.
TEST(SettingsBridge, MergePrecedenceAndNullRule) {
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    const char* field;
    Json expected;
  };
  // The second case sets the top-level region to "us-east-1" and the vpc region to null; the null
  // is skipped, so the result is "us-east-1" rather than the base "eu-west-1". A null on a key
  // found nowhere else is kept as a null field, so get returns null instead of throwing. A mapping
  // from a later section replaces the earlier one whole, leaving no "value" key behind.
  const std::vector<Case> cases = {
      {"section overrides top level", [](Json& c) { c["region"] = "us-east-1"; }, "region", "eu-west-1"},
      {"null in a section keeps the earlier value",
       [](Json& c) {
         c["region"] = "us-east-1";
         c["vpc"]["region"] = nullptr;
       },
       "region", "us-east-1"},
      {"test wins over vpc",
       [](Json& c) {
         c["vpc"]["k"] = "from-vpc";
         c["test"]["k"] = "from-test";
       },
       "k", "from-test"},
      {"backup wins over controller",
       [](Json& c) {
         c["controller"]["k"] = 1;
         c["backup"]["k"] = 2;
       },
       "k", 2},
      {"null in a later section does not blank",
       [](Json& c) {
         c["vpc"]["k"] = "v";
         c["test"]["k"] = nullptr;
       },
       "k", "v"},
      {"a new key with null exists as null", [](Json& c) { c["vpc"]["spoke_gw_size"] = nullptr; }, "spoke_gw_size",
       nullptr},
      {"a mapping is replaced whole, not merged",
       [](Json& c) {
         c["vpc"]["tag_way_book"] = {{"key", "a"}, {"value", "b"}};
         c["test"]["tag_way_book"] = {{"key", "c"}};
       },
       "tag_way_book", Json{{"key", "c"}}},
      {"a section name holds the whole mapping", [](Json&) {}, "controller",
       Json{{"controller_ip", "10.0.0.1"}, {"aws_account_name", "acct"}}},
      {"workflow_account stays one field",
       [](Json& c) {
         c["workflow_account"] = {{"aws_account_id", "222"}, {"role_name", "w"}, {"region", nullptr}};
       },
       "workflow_account", Json{{"aws_account_id", "222"}, {"role_name", "w"}, {"region", nullptr}}},
  };
  // A section name is itself a field holding that section's mapping as given, and workflow_account
  // keeps its inner null region because it is stored as one field rather than merged.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    SettingsBridge s(with(tc.edit));
    EXPECT_EQ(s.get(tc.field), tc.expected);
  }
}

// Without workflow_account in the config it is no field at all, and get on an absent name throws
// KeyError instead of returning null.
TEST(SettingsBridge, WorkflowAccountInnerKeysAreNoFieldsAndUnknownNamesFail) {
  SettingsBridge plain(baseConfig());
  EXPECT_FALSE(plain.has("workflow_account"));
  EXPECT_THROW(plain.get("workflow_account"), trelmark::KeyError);

  // Its inner role_name "w" does not override the vpc section's "r", and only_inside never becomes
  // a field of its own.
  SettingsBridge s(with([](Json& c) { c["workflow_account"] = {{"role_name", "w"}, {"only_inside", 1}}; }));
  EXPECT_TRUE(s.has("workflow_account"));
  EXPECT_EQ(s.get("role_name"), "r");
  EXPECT_FALSE(s.has("only_inside"));
}

// Each case removes or breaks two things, so the single reported detail shows which check runs
// first. The order shown is id, then sections (vpc before controller), then backup_folder,
// exitgate_backup_dir, vpc_id, s3_bucket and aws_account_name.
TEST(SettingsBridge, ConstructionFailsAtTheFirstProblemInOrder) {
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string kind;  // "key", "type", "general"
    std::string detail;
  };
  // An unknown id fails before the missing vpc and backup sections are noticed. A numeric id shows
  // up in the message as 5. A top-level aws_account_id does not satisfy the check that reads it
  // from the vpc section.
  const std::vector<Case> cases = {
      {"unknown id wins over missing sections",
       [](Json& c) {
         c["id"] = "no_such_mode";
         c.erase("vpc");
         c.erase("backup");
       },
       "general", "Invalid config no_such_mode, expecting {"},
      {"numeric id", [](Json& c) { c["id"] = 5; }, "general", "Invalid config 5, expecting {"},
      {"id missing", [](Json& c) { c.erase("id"); }, "key", "id"},
      {"vpc missing before controller",
       [](Json& c) {
         c.erase("vpc");
         c.erase("controller");
       },
       "key", "vpc"},
      {"controller null", [](Json& c) { c["controller"] = nullptr; }, "type", "controller"},
      {"test null", [](Json& c) { c["test"] = nullptr; }, "type", "test"},
      {"test a list", [](Json& c) { c["test"] = Json::array(); }, "type", "test"},
      {"backup_folder before exitgate_backup_dir",
       [](Json& c) {
         c["backup"].erase("backup_folder");
         c["backup"].erase("exitgate_backup_dir");
       },
       "key", "backup_folder"},
      {"exitgate_backup_dir before vpc_id",
       [](Json& c) {
         c["backup"].erase("exitgate_backup_dir");
         c["vpc"].erase("vpc_id");
       },
       "key", "exitgate_backup_dir"},
      {"account id read from the vpc section, not the top level",
       [](Json& c) {
         c["aws_account_id"] = "999";
         c["vpc"].erase("aws_account_id");
       },
       "key", "aws_account_id"},
      {"vpc_id before s3_bucket",
       [](Json& c) {
         c["vpc"].erase("vpc_id");
         c["backup"].erase("s3_bucket");
       },
       "key", "vpc_id"},
      {"s3_bucket", [](Json& c) { c["backup"].erase("s3_bucket"); }, "key", "s3_bucket"},
      {"aws_account_name absent, not even null", [](Json& c) { c["controller"].erase("aws_account_name"); }, "key",
       "aws_account_name"},
  };
  // kind picks the catch clause that must be reached; each clause asserts it is the expected one,
  // so an error of the wrong type fails the case.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Json config = with(tc.edit);
    const Json before = config;
    try {
      SettingsBridge s(config);
      ADD_FAILURE() << "no error";
    } catch (const trelmark::KeyError& e) {
      EXPECT_EQ(tc.kind, "key");
      EXPECT_EQ(e.key(), tc.detail);
    } catch (const trelmark::TypeError& e) {
      EXPECT_EQ(tc.kind, "type");
      // A TypeError must name the section followed by ": expected a dictionary", which covers both
      // a null and a list section.
      EXPECT_NE(std::string(e.what()).find(tc.detail + ": expected a dictionary"), std::string::npos) << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(tc.kind, "general");
      std::string msg = e.what();
      // rfind(detail, 0) == 0 checks the message starts with detail. The message must also quote
      // the one accepted id and end with '!'.
      EXPECT_EQ(msg.rfind(tc.detail, 0), 0u) << msg;
      EXPECT_EQ(msg.find("'delete_exitgates_release_eips'") != std::string::npos, true) << msg;
      EXPECT_EQ(msg.back(), '!');
    }
    // Even a failed construction must leave the caller's config as it was.
    EXPECT_EQ(config, before);
  }
}

// An empty mapping passes the dictionary check for test and is returned as that empty mapping.
TEST(SettingsBridge, EmptyTestSectionIsAccepted) {
  SettingsBridge s(with([](Json& c) { c["test"] = Json::object(); }));
  EXPECT_EQ(s.get("test"), Json::object());
}

// A null aws_account_name becomes "aws-" plus the merged account id. A numeric 111 prints as
// "aws-111", and a text id keeps its leading zero. A test-section id "222" overrides the vpc one,
// giving "aws-222".
TEST(SettingsBridge, DefaultAccountName) {
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"given name kept", [](Json&) {}, "acct"},
      {"null name from a numeric account id",
       [](Json& c) {
         c["controller"]["aws_account_name"] = nullptr;
         c["vpc"]["aws_account_id"] = 111;
       },
       "aws-111"},
      {"null name from a leading-zero text id",
       [](Json& c) {
         c["controller"]["aws_account_name"] = nullptr;
         c["vpc"]["aws_account_id"] = "012345678901";
       },
       "aws-012345678901"},
      {"null name uses the merged account id, a later section winning",
       [](Json& c) {
         c["controller"]["aws_account_name"] = nullptr;
         c["test"]["aws_account_id"] = "222";
       },
       "aws-222"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Json config = with(tc.edit);
    const Json before = config;
    SettingsBridge s(config);
    EXPECT_EQ(s.get("aws_account_name"), tc.expected);
    // Filling in the default name must not write back into the caller's config.
    EXPECT_EQ(config, before);
  }
}

// Relative path is exitgate_backup_dir/aws_account_id/vpc_id, and the absolute path joins it to
// backup_folder with one slash: "/data/out" + "/" + "backups/111/vpc-0a1b2c3d".
TEST(SettingsBridge, BackupDescriptorPaths) {
  SettingsBridge s(baseConfig());
  const auto& d = s.backup_descriptor();
  EXPECT_EQ(d.getBasePath(), "/data/out");
  EXPECT_EQ(d.getRelativePath(), "backups/111/vpc-0a1b2c3d");
  EXPECT_EQ(d.getBucketName(), "bkt");
  EXPECT_EQ(d.getAbsolutePath(), "/data/out/backups/111/vpc-0a1b2c3d");

  // The relative path takes the vpc section's account id, even when a later
  // section overrides the merged one.
  SettingsBridge n(with([](Json& c) {
    c["vpc"]["aws_account_id"] = 111;
    c["test"]["aws_account_id"] = 333;
    // A config key named backup_descriptor is reported by has() but is absent from fields(), and
    // get() on it throws TypeError rather than returning the text.
    c["backup_descriptor"] = "configured";
  }));
  EXPECT_EQ(n.backup_descriptor().getRelativePath(), "backups/111/vpc-0a1b2c3d");
  EXPECT_TRUE(n.has("backup_descriptor"));
  EXPECT_FALSE(n.fields().contains("backup_descriptor"));
  EXPECT_THROW(n.get("backup_descriptor"), trelmark::TypeError);
}

// Each part of the relative path becomes a folder under the backup folder:
// a part that would climb out of it, cut it short or name no folder stops
// the settings before anything is written; a nested backup dir name stays.
TEST(SettingsBridge, PathPartsThatCouldLeaveTheBackupFolderAreRefused) {
  // An empty message means construction must succeed; otherwise what() must match the message
  // exactly.
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"vpc id climbing out", [](Json& c) { c["vpc"]["vpc_id"] = "../../../../x"; },
       "unsafe vpc_id \"../../../../x\" for a backup path"},
      {"vpc id with a NUL", [](Json& c) { c["vpc"]["vpc_id"] = std::string("vpc-1\0/x", 8); },
       "unsafe vpc_id \"vpc-1\\u0000/x\" for a backup path"},
      {"vpc id of two names", [](Json& c) { c["vpc"]["vpc_id"] = "vpc-1/x"; }, "unsafe vpc_id \"vpc-1/x\" for a backup path"},
      {"empty vpc id", [](Json& c) { c["vpc"]["vpc_id"] = ""; }, "unsafe vpc_id \"\" for a backup path"},
      {"account id '..'", [](Json& c) { c["vpc"]["aws_account_id"] = ".."; },
       "unsafe aws_account_id \"..\" for a backup path"},
      {"absolute backup dir", [](Json& c) { c["backup"]["exitgate_backup_dir"] = "/etc"; },
       "unsafe exitgate_backup_dir \"/etc\" for a backup path"},
      {"backup dir climbing out", [](Json& c) { c["backup"]["exitgate_backup_dir"] = "a/../.."; },
       "unsafe exitgate_backup_dir \"a/../..\" for a backup path"},
      {"nested backup dir", [](Json& c) { c["backup"]["exitgate_backup_dir"] = "a/b"; }, ""},
      {"numeric account id", [](Json& c) { c["vpc"]["aws_account_id"] = 111; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json config = with(c.edit);
    // Tests the first character only, since an empty message is the accept marker.
    if (*c.message == '\0') {
      EXPECT_NO_THROW(SettingsBridge{config});
      continue;
    }
    try {
      SettingsBridge s(config);
      ADD_FAILURE() << "accepted: " << s.backup_descriptor().getRelativePath();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Null backup_folder and s3_bucket are accepted and exposed as null. The relative path is still
// built, but asking for the absolute path throws ConfigError because it needs the folder.
TEST(SettingsBridge, NullBackupFolderAndBucketPassThroughButNoPathIsMadeOfThem) {
  SettingsBridge s(with([](Json& c) {
    c["backup"]["backup_folder"] = nullptr;
    c["backup"]["s3_bucket"] = nullptr;
  }));
  EXPECT_TRUE(s.backup_descriptor().getBasePath().is_null());
  EXPECT_TRUE(s.backup_descriptor().getBucketName().is_null());
  EXPECT_EQ(s.backup_descriptor().getRelativePath(), "backups/111/vpc-0a1b2c3d");
  EXPECT_THROW(s.backup_descriptor().getAbsolutePath(), trelmark::ConfigError);
}

// _mergeContext lets non-null values of the second mapping override the first. A null on a key the
// first already has is skipped, while a null on a new key is added; so a becomes 2, b keeps
// {"x":1} and c is null. It returns a new Json, leaving c1 intact, and throws TypeError when
// either argument is not a mapping.
TEST(SettingsBridge, MergeContextLeavesArgumentsAloneAndRefusesNonMappings) {
  const Json c1 = {{"a", 1}, {"b", {{"x", 1}}}};
  const Json c2 = {{"b", nullptr}, {"c", nullptr}, {"a", 2}};
  Json merged = SettingsBridge::_mergeContext(c1, c2);
  EXPECT_EQ(merged.dump(), R"({"a":2,"b":{"x":1},"c":null})");
  EXPECT_EQ(c1.dump(), R"({"a":1,"b":{"x":1}})");
  EXPECT_THROW(SettingsBridge::_mergeContext(c1, nullptr), trelmark::TypeError);
  EXPECT_THROW(SettingsBridge::_mergeContext(Json::array(), c2), trelmark::TypeError);
}
