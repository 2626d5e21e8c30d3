/*
 * Tests problems(), which takes a whole configuration as Json and returns an empty string when the
 * mode named by its "id" can run on it, or else one report text. The report's parts are joined by
 * "; ", for example missing keys, then unknown keys, then mistyped keys, then the messages about
 * single values. fullConfig builds a baseline that passes in each of the seven single-VPC modes.
 * Each test copies that baseline for a mode id, applies one edit from a table of cases and
 * compares the whole report text exactly, so any change to its wording, order or punctuation shows
 * up here. The last test checks the multi-account layout, whose paths carry list indexes.
 */
#include "core/config_keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

using trelmark::Json;
using trelmark::config_keys::problems;

namespace {

// Every key any single-VPC mode reads.
Json fullConfig(const std::string& id) {
  // The nulls are optional values the modes accept as absent. Other tests count on each key shown
  // here being present: erasing tag_way_book, s3_bucket or spoke_gw_size is reported as missing,
  // even though their null values pass.
  Json c = Json::parse(R"({
    "hs_mode": 2,
    "log_output_path": "/tmp/out",
    "vpc": {"aws_account_id": "111122223333", "role_name": "migration", "region": "us-east-1",
            "vpc_id": "vpc-0a1b2c3d", "eips": [], "spoke_gw_name": "spoke", "spoke_gw_size": null,
            "spoke_gw_tag": null, "tag_way_book": {"key": "k", "value": "v"}},
    "controller": {"controller_ip": "10.0.0.1", "controller_user": "admin", "controller_password_env": "PW",
                   "aws_account_name": null, "ctrl_role_app": "app", "ctrl_role_ec2": "ec2",
                   "gateway_role_app": null, "gateway_role_ec2": null},
    "backup": {"backup_folder": "/data", "exitgate_backup_dir": "exitgate-backup", "s3_bucket": "bkt"},
    "test": {"enable_test": false},
    "workflow_account": null
  })");
  // The id is set after parsing so that one baseline serves every mode. problems() chooses which
  // keys to require by this value.
  c["id"] = id;
  return c;
}

// This is used only with sections that fullConfig builds, so the section always exists when a key
// is erased from it.
void erase(Json& c, const std::string& section, const std::string& key) { c[section].erase(key); }

}  // namespace

// The unchanged baseline must pass in all seven modes. The streamed id names the mode when an
// expectation fails.
TEST(ConfigKeys, CompleteConfigurationsPassForEveryMode) {
  for (const char* id :
       {"delete_exitgates_release_eips", "replace_exitgate_with_new_eip", "replace_exitgate_with_new_eip_and_test",
        "replace_exitgate_retain_eip_no_tmp_exitgate", "replace_exitgate_with_az_affinity", "keep_one_exitgate_per_az",
        "prepare_exitgate_az_affinity"}) {
    EXPECT_EQ(problems(fullConfig(id)), "") << id;
  }
}

// Values the modes run with beside those of fullConfig: each passes in every
// mode that reads the key.
TEST(ConfigKeys, AcceptsEveryValueTheModesRunWith) {
  // Each case is a label and an edit. None carries an expected text, because each edit must leave
  // the configuration acceptable.
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
  };
  const std::vector<Case> cases = {
      {"no route-table tag", [](Json& c) { c["vpc"]["tag_way_book"] = nullptr; }},
      {"no bucket: the mirror only says so", [](Json& c) { c["backup"]["s3_bucket"] = nullptr; }},
      {"numeric account ids",
       [](Json& c) {
         // Account ids given as numbers pass, just as the text ids of the baseline do, both in the
         // vpc section and in workflow_account.
         c["vpc"]["aws_account_id"] = 111122223333;
         c["workflow_account"] = {{"aws_account_id", 444455556666}, {"role_name", "r"}, {"region", "us-east-1"}};
       }},
      {"a workflow account from the instance metadata",
       [](Json& c) {
         // A workflow account may leave its account id and region null. Only its role_name is
         // required, as the case at 284 shows.
         c["workflow_account"] = {{"aws_account_id", nullptr}, {"role_name", "r"}, {"region", nullptr}};
       }},
      {"numeric role names",
       [](Json& c) {
         // Role names may be numbers in every place a role is read.
         c["vpc"]["role_name"] = 42;
         c["controller"]["ctrl_role_app"] = 7;
         c["controller"]["ctrl_role_ec2"] = 8;
         c["controller"]["gateway_role_app"] = 9;
         c["workflow_account"] = {{"aws_account_id", "1"}, {"role_name", 10}, {"region", "us-east-1"}};
       }},
      {"no gateway roles: none is sent",
       [](Json& c) {
         // The gateway roles may be left out entirely. This differs from tag_way_book and
         // s3_bucket, which must be present even when null.
         erase(c, "controller", "gateway_role_app");
         erase(c, "controller", "gateway_role_ec2");
       }},
      {"gateway role names set",
       [](Json& c) {
         c["controller"]["gateway_role_app"] = "gw-app";
         c["controller"]["gateway_role_ec2"] = "gw-ec2";
       }},
      {"numeric folders",
       [](Json& c) {
         // Folder keys may be numbers as well as texts.
         c["log_output_path"] = 2024;
         c["backup"]["backup_folder"] = 7;
         c["backup"]["exitgate_backup_dir"] = 1;
       }},
      {"a tested mode with its tests on as 1 and its files",
       [](Json& c) {
         // With enable_test set to the number 1, the two test file keys are required. They are
         // given here, so the case passes; compare the case where they are absent.
         c["test"] = {{"enable_test", 1}, {"input_test_config", "in"}, {"output_test_config", "out"}};
       }},
      {"a text enable_test runs no test", [](Json& c) { c["test"]["enable_test"] = "yes"; }},
      {"hs_mode 0", [](Json& c) { c["hs_mode"] = 0; }},
      {"a null in a section keeps the top level's tag",
       [](Json& c) {
         // A tag at the top level, next to a null one in its section, is accepted.
         c["tag_way_book"] = {{"key", "k"}, {"value", "v"}};
         c["vpc"]["tag_way_book"] = nullptr;
       }},
      {"Elastic IPs given",
       [](Json& c) {
         // Distinct, well-formed IPv4 addresses pass. A repeated address or a bad octet is refused
         // in RefusesValuesNoRequestCanServe.
         c["vpc"]["eips"] = Json::array({"203.0.113.5", "203.0.113.6"});
       }},
      {"a controller with its port, by name, by IPv6",
       [](Json& c) {
         // The controller address may be a host name with a port.
         c["controller"]["controller_ip"] = "ctl.example.com:8443";
         // A top-level copy of controller_ip that differs from the section's copy is not reported
         // as a disagreement. This is unlike region and aws_account_id in
         // KeysAreJudgedWhereTheyStand.
         c["controller_ip"] = "[2001:db8::1]:443";
       }},
      {"a region of a partition of its own, a bucket of the old us-east-1 names",
       [](Json& c) {
         // A bucket name with capitals and an underscore passes. The backup prefix, by contrast,
         // must be lower-case.
         c["vpc"]["region"] = "us-gov-west-1";
         c["backup"]["s3_bucket"] = "Old_Bucket.2017";
       }},
      {"a tag of pairs", [](Json& c) { c["vpc"]["spoke_gw_tag"] = "Env:prod,Team:net"; }},
      {"a tag of items with leading commas and an empty value",
       [](Json& c) { c["vpc"]["spoke_gw_tag"] = ",,Env,,Team,net"; }},
      {"an empty tag is none", [](Json& c) { c["vpc"]["spoke_gw_tag"] = ""; }},
      {"a nested backup prefix", [](Json& c) { c["backup"]["exitgate_backup_dir"] = "exitgate-backup/v_2.1"; }},
      {"folders not made yet, under folders that stand",
       [](Json& c) {
         // A backup folder that does not exist yet is accepted, and so is a relative log path. A
         // path that runs through a file is refused later.
         c["backup"]["backup_folder"] = "/tmp/trelmark-config-keys-test/not/yet";
         c["log_output_path"] = "relative/logs";
       }},
  };
  // Each case runs in each mode on a fresh copy of the baseline, so no edit carries over into
  // another case.
  for (const char* id :
       {"delete_exitgates_release_eips", "replace_exitgate_with_new_eip", "replace_exitgate_with_new_eip_and_test",
        "replace_exitgate_retain_eip_no_tmp_exitgate", "replace_exitgate_with_az_affinity", "keep_one_exitgate_per_az",
        "prepare_exitgate_az_affinity"}) {
    for (const auto& c : cases) {
      Json config = fullConfig(id);
      c.edit(config);
      EXPECT_EQ(problems(config), "") << id << ": " << c.what;
    }
  }
}

// Each case pairs a mode id and an edit with the exact report expected for them.
TEST(ConfigKeys, NamesEveryMissingAndMistypedKeyOfTheMode) {
  struct Case {
    const char* what;
    const char* id;
    std::function<void(Json&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the retain-EIP mode's controller and tag keys, all at once", "replace_exitgate_retain_eip_no_tmp_exitgate",
       [](Json& c) {
         // The keys are erased in one order, but the report names the vpc keys before the
         // controller keys. The report's order comes from problems(), not from the order of the
         // edits.
         erase(c, "controller", "ctrl_role_app");
         erase(c, "controller", "ctrl_role_ec2");
         erase(c, "vpc", "spoke_gw_tag");
         erase(c, "vpc", "tag_way_book");
       },
       "missing keys: vpc.spoke_gw_tag, vpc.tag_way_book, controller.ctrl_role_app, controller.ctrl_role_ec2"},
      {"the delete mode reads no controller role", "delete_exitgates_release_eips",
       [](Json& c) {
         // The delete mode reads neither ctrl_role_app nor tag_way_book, so taking them out leaves
         // nothing to report.
         erase(c, "controller", "ctrl_role_app");
         erase(c, "vpc", "tag_way_book");
       },
       ""},
      {"a field may stand at the top level", "keep_one_exitgate_per_az",
       [](Json& c) {
         // tag_way_book is a field that may stand at the top level, so moving it there satisfies
         // the mode.
         c["tag_way_book"] = c["vpc"]["tag_way_book"];
         erase(c, "vpc", "tag_way_book");
       },
       ""},
      {"a raw key must stand in its section", "prepare_exitgate_az_affinity",
       [](Json& c) {
         // region and eips are read only from the vpc section. At the top level each one counts
         // twice: as missing in vpc and as unknown, with a suggestion of where it belongs.
         c["region"] = "us-east-1";
         erase(c, "vpc", "region");
         c["eips"] = Json::array();
         erase(c, "vpc", "eips");
       },
       "missing keys: vpc.region, vpc.eips; unknown keys: region (did you mean vpc.region?), eips (did you mean "
       "vpc.eips?)"},
      {"a missing section and mistyped values", "replace_exitgate_with_new_eip",
       [](Json& c) {
         // A section that is gone is reported by its own name, "test", not key by key. Each
         // mistyped key states the form it should take and the kind of value it got. The hs_mode
         // message comes after the mistyped keys.
         c.erase("test");
         c["hs_mode"] = "two";
         c["vpc"]["tag_way_book"] = "Name";
         c["controller"]["controller_ip"] = Json::array({"10.0.0.1"});
       },
       "missing keys: test; mistyped keys: vpc.tag_way_book (a mapping with the texts key and value, or null, got a "
       "text), controller.controller_ip (HOST or HOST:PORT, got a list); hs_mode must be 0, 1 or 2, got 'two'"},
      {"hs_mode out of range", "delete_exitgates_release_eips", [](Json& c) { c["hs_mode"] = 3; },
       "hs_mode must be 0, 1 or 2, got 3"},
      {"hs_mode out of range beside missing and mistyped keys", "keep_one_exitgate_per_az",
       [](Json& c) {
         // -1 tests the lower end of the hs_mode range, as 3 tests the upper end. A tag_way_book
         // that has key but no value is mistyped, and its kind is given as "a dictionary".
         c["hs_mode"] = -1;
         erase(c, "backup", "s3_bucket");
         c["vpc"]["tag_way_book"] = {{"key", "k"}};
       },
       "missing keys: backup.s3_bucket; mistyped keys: vpc.tag_way_book (a mapping with the texts key and value, or "
       "null, got a dictionary); hs_mode must be 0, 1 or 2, got -1"},
      {"the replace modes read the spoke-gateway size; a gateway role must be a name",
       "replace_exitgate_with_az_affinity",
       [](Json& c) {
         // spoke_gw_size is null in the baseline but must be present in the replace modes. A
         // gateway role must be a text, a number or null, so a list is refused.
         erase(c, "vpc", "spoke_gw_size");
         c["controller"]["gateway_role_app"] = Json::array({"r"});
       },
       "missing keys: vpc.spoke_gw_size; mistyped keys: controller.gateway_role_app (a text, a number or null, got a "
       "list)"},
      {"a null route-table tag is no absent one", "prepare_exitgate_az_affinity",
       [](Json& c) { erase(c, "vpc", "tag_way_book"); }, "missing keys: vpc.tag_way_book"},
      {"a null bucket is no absent one", "delete_exitgates_release_eips",
       [](Json& c) { erase(c, "backup", "s3_bucket"); }, "missing keys: backup.s3_bucket"},
      {"the test files are read with the test on as the number 1", "replace_exitgate_with_az_affinity",
       [](Json& c) { c["test"]["enable_test"] = 1; }, "missing keys: test.input_test_config, test.output_test_config"},
      {"the test files are read only with the test on", "replace_exitgate_with_new_eip_and_test",
       [](Json& c) { c["test"]["enable_test"] = true; },
       "missing keys: test.input_test_config, test.output_test_config"},
      {"a workflow account names its role", "delete_exitgates_release_eips",
       [](Json& c) {
         // A workflow_account mapping must hold role_name. Its null account id is still accepted.
         c["workflow_account"] = {{"aws_account_id", nullptr}, {"region", "us-east-1"}};
       },
       "missing keys: workflow_account.role_name"},
      {"a misspelt key is named beside the one it misses", "replace_exitgate_with_new_eip",
       [](Json& c) {
         // A name within a slip of a known key is paired with that key in the unknown list.
         c["vpc"]["spoke_gw_nme"] = c["vpc"]["spoke_gw_name"];
         erase(c, "vpc", "spoke_gw_name");
       },
       "missing keys: vpc.spoke_gw_name; unknown keys: vpc.spoke_gw_nme (did you mean vpc.spoke_gw_name?)"},
      {"a misspelt optional key, a name far from any, and a misspelt workflow key", "keep_one_exitgate_per_az",
       [](Json& c) {
         // An optional key that is misspelt still gets a suggestion. "colour" is far from any
         // known name and gets none. Here the top-level key is listed before the section keys.
         c["controller"]["gateway_role_ap"] = "gw";
         c["colour"] = "blue";
         c["workflow_account"] = {{"aws_account_id", nullptr}, {"role_name", "r"}, {"regoin", "us-east-1"}};
       },
       "missing keys: workflow_account.region; unknown keys: colour, controller.gateway_role_ap (did you mean "
       "controller.gateway_role_app?), workflow_account.regoin (did you mean workflow_account.region?)"},
      {"a mode takes every key another mode reads, a field in any section and a descriptor key",
       "delete_exitgates_release_eips",
       [](Json& c) {
         // Keys that other modes read are accepted here. So is a field placed in a section it does
         // not belong to, and the backup_descriptor key.
         c["controller"]["spoke_gw_size"] = "c5.large";
         c["test"]["tag_way_book"] = nullptr;
         c["backup"]["backup_descriptor"] = "x";
         c["region"] = "us-east-1";
       },
       ""},
      {"no known id: left to the dispatch", "no_such_mode", [](Json& c) { c.erase("vpc"); }, ""},
  };
  // Ids that no check knows, such as "no_such_mode", produce an empty report even when the vpc
  // section is gone.
  for (const auto& c : cases) {
    // fullConfig works for any id, including ids no mode knows.
    Json config = fullConfig(c.id);
    c.edit(config);
    EXPECT_EQ(problems(config), c.expected) << c.what;
  }
}

// Values of the right kind that no request or path can serve: each is named
// with the form it takes before the first request, beside the values that
// pass (AcceptsEveryValueTheModesRunWith).
TEST(ConfigKeys, RefusesValuesNoRequestCanServe) {
  // mkstemp creates a real file, so that backup_folder can point at a file. The descriptor is
  // closed at once, since only the path is needed. The file is removed at the end of the test;
  // EXPECT failures do not stop the test, so the removal still runs after them.
  char fileTemplate[] = "/tmp/config-keys-file-XXXXXX";
  const int fd = ::mkstemp(fileTemplate);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string file = fileTemplate;
  struct Case {
    const char* what;
    const char* id;
    std::function<void(Json&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty names, addresses, folders and bucket", "replace_exitgate_with_new_eip",
       [](Json& c) {
         // Each empty value is named with the form it should take. The report lists them in the
         // checker's order, starting with log_output_path, not in the order they were edited here.
         c["vpc"]["spoke_gw_name"] = "";
         c["controller"]["controller_ip"] = "";
         c["backup"]["s3_bucket"] = "";
         c["vpc"]["region"] = "";
         c["log_output_path"] = "";
         c["backup"]["backup_folder"] = "";
         c["backup"]["exitgate_backup_dir"] = "";
         // An empty account name is refused, although null passes.
         c["controller"]["aws_account_name"] = "";
       },
       "empty keys: log_output_path (a folder path), vpc.region (a region name such as us-east-1), "
       "vpc.spoke_gw_name (a text), controller.controller_ip (HOST or HOST:PORT), controller.aws_account_name (a "
       "text or null), backup.backup_folder (a folder path), backup.exitgate_backup_dir (a folder name), "
       "backup.s3_bucket (a bucket name, or null)"},
      {"a controller address with a scheme", "keep_one_exitgate_per_az",
       [](Json& c) { c["controller"]["controller_ip"] = "https://10.0.0.1"; },
       "controller.controller_ip must be HOST or HOST:PORT, such as 10.0.0.1 or ctl.example.com:8443, got "
       "'https://10.0.0.1'"},
      {"a controller port that is no number", "replace_exitgate_with_az_affinity",
       [](Json& c) { c["controller"]["controller_ip"] = "127.0.0.1:abc"; },
       "controller.controller_ip must be HOST or HOST:PORT, such as 10.0.0.1 or ctl.example.com:8443, got "
       "'127.0.0.1:abc'"},
      {"a region in capitals; the workflow's region too", "delete_exitgates_release_eips",
       [](Json& c) {
         // The workflow_account region is reported before the vpc region. A region with spaces is
         // refused just as one in capitals is.
         c["vpc"]["region"] = "US-EAST-1";
         c["workflow_account"] = {{"aws_account_id", "1"}, {"role_name", "r"}, {"region", "us east 1"}};
       },
       "workflow_account.region must be a region name such as us-east-1, or null, got 'us east 1'; vpc.region "
       "must be a region name such as us-east-1, got 'US-EAST-1'"},
      {"a backup folder that is a file, a log folder under it", "prepare_exitgate_az_affinity",
       [&](Json& c) {
         // The lambda takes file by reference, so the path is the one created above. Both paths
         // appear in the expected text.
         c["backup"]["backup_folder"] = file;
         c["log_output_path"] = file + "/logs";
       },
       "log_output_path must be a folder (under the file " + file + "), got '" + file +
           "/logs'; backup.backup_folder must be a folder (a file), got '" + file + "'"},
      // Two runs on one VPC meet at one S3 prefix and its lock only when they
      // spell it alike.
      {"a backup prefix with a blank, one in capitals", "replace_exitgate_retain_eip_no_tmp_exitgate",
       [](Json& c) { c["backup"]["exitgate_backup_dir"] = " exitgate-backup"; },
       "backup.exitgate_backup_dir must be a folder name of lower-case letters, digits, '.', '-' and '_' (folders "
       "joined by '/'), got ' exitgate-backup'"},
      {"a backup prefix in capitals", "delete_exitgates_release_eips",
       [](Json& c) { c["backup"]["exitgate_backup_dir"] = "Exitgate-Backup"; },
       "backup.exitgate_backup_dir must be a folder name of lower-case letters, digits, '.', '-' and '_' (folders "
       "joined by '/'), got 'Exitgate-Backup'"},
      {"a bucket name with a slash", "keep_one_exitgate_per_az",
       [](Json& c) { c["backup"]["s3_bucket"] = "bkt/prefix"; },
       "backup.s3_bucket must be a bucket name of 3 to 255 letters, digits, '.', '-' and '_', got 'bkt/prefix'"},
      {"a tag of an odd number of items", "replace_exitgate_with_new_eip_and_test",
       [](Json& c) { c["vpc"]["spoke_gw_tag"] = "a,b,c"; },
       "vpc.spoke_gw_tag must be a tag list such as k:v,k2:v2 or k,v,k2,v2, each pair with a key, got 'a,b,c'"},
      {"a tag without a key", "replace_exitgate_retain_eip_no_tmp_exitgate",
       [](Json& c) { c["vpc"]["spoke_gw_tag"] = ":"; },
       "vpc.spoke_gw_tag must be a tag list such as k:v,k2:v2 or k,v,k2,v2, each pair with a key, got ':'"},
      {"a tag whose second item has no value", "replace_exitgate_with_az_affinity",
       [](Json& c) { c["vpc"]["spoke_gw_tag"] = "a:b,c"; },
       "vpc.spoke_gw_tag must be a tag list such as k:v,k2:v2 or k,v,k2,v2, each pair with a key, got 'a:b,c'"},
      {"an empty workflow account", "keep_one_exitgate_per_az", [](Json& c) { c["workflow_account"] = Json::object(); },
       "workflow_account must be a mapping with role_name, aws_account_id and region, or null, got {}"},
      {"a route-table tag with a member more and an empty key", "keep_one_exitgate_per_az",
       [](Json& c) {
         // The extra member "vaule" is listed as unknown, with a suggestion. The mapping as a
         // whole is then refused for its empty key and printed in a quoted, dictionary-like form.
         c["vpc"]["tag_way_book"] = {{"key", ""}, {"value", "v"}, {"vaule", "w"}};
       },
       "unknown keys: vpc.tag_way_book.vaule (did you mean vpc.tag_way_book.value?); vpc.tag_way_book must be a "
       "mapping with the texts key (not empty) and value, or null, got {'key': '', 'value': 'v', 'vaule': 'w'}"},
      {"an address named twice", "prepare_exitgate_az_affinity",
       [](Json& c) {
         // The repeated address is named only once, however often it appears.
         c["vpc"]["eips"] = Json::array({"203.0.113.5", "203.0.113.6", "203.0.113.5"});
       },
       "vpc.eips names 203.0.113.5 more than once: each address goes to one record"},
      {"an address that is none", "prepare_exitgate_az_affinity",
       [](Json& c) { c["vpc"]["eips"] = Json::array({"203.0.113.256"}); },
       "vpc.eips must be a list of IPv4 addresses, got ['203.0.113.256']"},
  };
  // Each case again starts from a fresh baseline for its own mode.
  for (const auto& c : cases) {
    Json config = fullConfig(c.id);
    c.edit(config);
    EXPECT_EQ(problems(config), c.expected) << c.what;
  }
  std::remove(file.c_str());
}

// A field may stand at the top level or in any section; a key read from its
// place in the configuration stands there (one also read as a field also at
// the top level beside it, where it never wins). Anywhere else it is named
// with its place, beside the missing key it leaves.
TEST(ConfigKeys, KeysAreJudgedWhereTheyStand) {
  // Cases that hold in every mode use this list, so that no mode is left out.
  const std::vector<std::string> allModes = {"delete_exitgates_release_eips",
                                             "replace_exitgate_with_new_eip",
                                             "replace_exitgate_with_new_eip_and_test",
                                             "replace_exitgate_retain_eip_no_tmp_exitgate",
                                             "replace_exitgate_with_az_affinity",
                                             "keep_one_exitgate_per_az",
                                             "prepare_exitgate_az_affinity"};
  // An empty from or to stands for the top level.
  auto move = [](Json& c, const std::string& from, const std::string& to, const std::string& key) {
    // The value is copied before the erase, so it is still available to be written at the
    // destination.
    const Json value = from.empty() ? c[key] : c[from][key];
    (from.empty() ? c : c[from]).erase(key);
    (to.empty() ? c : c[to])[key] = value;
  };
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    std::function<void(Json&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"every field at the top level", allModes,
       [&](Json& c) {
         // Only the fields of the vpc section move. vpc_id, region, the account id, the role and
         // the eips stay where they are, since they are read only from that section.
         for (const char* key : {"spoke_gw_name", "spoke_gw_size", "spoke_gw_tag", "tag_way_book"})
           move(c, "vpc", "", key);
         // Each of these sections is emptied completely. The empty sections that are left behind
         // are still accepted.
         for (const char* section : {"controller", "backup", "test"}) {
           // The loop walks a copy of the section because move erases from the section itself
           // while the keys are still being visited.
           const Json keys = c[section];
           for (const auto& [key, value] : keys.items()) move(c, section, "", key);
         }
       },
       ""},
      {"fields in other sections, workflow_account in one", allModes,
       [&](Json& c) {
         // A field may move into any section. workflow_account and hs_mode may also stand inside a
         // section.
         move(c, "controller", "test", "controller_ip");
         move(c, "backup", "vpc", "s3_bucket");
         move(c, "vpc", "backup", "tag_way_book");
         move(c, "test", "controller", "enable_test");
         move(c, "", "vpc", "workflow_account");
         move(c, "", "controller", "hs_mode");
       },
       ""},
      {"the VPC's region and account also at the top level, the same", allModes,
       [](Json& c) {
         // A top-level copy that equals the section's value passes.
         c["region"] = "us-east-1";
         c["aws_account_id"] = 111122223333;
       },
       ""},
      {"the VPC's region and account also at the top level, null", allModes,
       [](Json& c) {
         // A null top-level copy passes too.
         c["region"] = nullptr;
         c["aws_account_id"] = nullptr;
       },
       ""},
      // The run would work in the section's region and account, never in the
      // ones the operator also wrote.
      {"the VPC's region and account also at the top level, another", allModes,
       [](Json& c) {
         // Copies that differ are reported as disagreeing, with the top-level copy first and then
         // the section's copy, and with the account listed before the region.
         c["region"] = "us-west-2";
         c["aws_account_id"] = "444455556666";
       },
       "disagreeing copies: aws_account_id is '444455556666', vpc.aws_account_id is '111122223333', region is "
       "'us-west-2', vpc.region is 'us-east-1'"},
      {"a place spelt as one name", {"keep_one_exitgate_per_az"},
       [&](Json& c) {
         // A dotted name at the top level is not read as a path. "vpc.region" gets a hint to nest
         // it. "vpc.regoin" gets no suggestion.
         c["vpc.region"] = "us-east-1";
         erase(c, "vpc", "region");
         c["vpc.regoin"] = "us-east-1";
       },
       "missing keys: vpc.region; unknown keys: vpc.region (write it nested: region inside the vpc section), "
       "vpc.regoin"},
      {"the VPC id is a field where it is not read from its section",
       {"delete_exitgates_release_eips", "keep_one_exitgate_per_az"},
       [&](Json& c) { move(c, "vpc", "controller", "vpc_id"); },
       ""},
      {"region moved under controller", allModes, [&](Json& c) { move(c, "vpc", "controller", "region"); },
       "missing keys: vpc.region; unknown keys: controller.region (did you mean vpc.region?)"},
      {"region moved to the top level",
       {"keep_one_exitgate_per_az"},
       [&](Json& c) { move(c, "vpc", "", "region"); },
       "missing keys: vpc.region; unknown keys: region (did you mean vpc.region?)"},
      {"a later section would override the VPC's account and region beside them",
       {"replace_exitgate_with_new_eip"},
       [](Json& c) {
         // A section other than vpc may not hold the VPC's account or region. Each one is reported
         // with the key it would shadow.
         c["backup"]["aws_account_id"] = "444455556666";
         c["test"]["region"] = "eu-west-1";
       },
       "unknown keys: backup.aws_account_id (did you mean vpc.aws_account_id?), test.region (did you mean "
       "vpc.region?)"},
      {"a key read only from its place: the role, the log folder, the Elastic IPs, the id",
       {"delete_exitgates_release_eips"},
       [](Json& c) {
         // These keys are read only from their own place. The report lists backup.id before
         // test.eips even though the edits set test.eips first.
         c["role_name"] = "migration";
         c["vpc"]["log_output_path"] = "/tmp/elsewhere";
         c["test"]["eips"] = Json::array();
         c["backup"]["id"] = "keep_one_exitgate_per_az";
       },
       "unknown keys: role_name (did you mean vpc.role_name?), vpc.log_output_path (did you mean "
       "log_output_path?), backup.id (did you mean id?), test.eips (did you mean vpc.eips?)"},
      {"the preparation reads its VPC id from its section",
       {"prepare_exitgate_az_affinity"},
       [&](Json& c) { move(c, "vpc", "controller", "vpc_id"); },
       "missing keys: vpc.vpc_id; unknown keys: controller.vpc_id (did you mean vpc.vpc_id?)"},
      {"a section inside another, a misspelt key away from its place",
       {"keep_one_exitgate_per_az"},
       [](Json& c) {
         // A section placed inside another section is unknown. A misspelt key is matched to the
         // known key it is closest to, even when that key lives in another section.
         c["vpc"]["test"] = Json::object();
         c["controller"]["regoin"] = "us-east-1";
       },
       "unknown keys: vpc.test (did you mean test?), controller.regoin (did you mean vpc.region?)"},
  };
  // Each case runs in every mode it lists, each time on a fresh copy.
  for (const auto& c : cases) {
    for (const auto& id : c.ids) {
      Json config = fullConfig(id);
      c.edit(config);
      EXPECT_EQ(problems(config), c.expected) << c.what << ": " << id;
    }
  }
}

// In this layout keys are named by their path, including list indexes such as
// account_info[1].regions[0].vpcs[1].vpc_id.
TEST(ConfigKeys, VpcMigrationEntriesAreNamedByTheirPlace) {
  Json c = Json::parse(R"({
    "id": "delete_exitgates_release_eips_multiple_account",
    "terraform": {"terraform_output": "/tmp/out", "tf_cloud": false, "module_name": "m", "terraform_version": "1.5",
                  "quillvane_provider": "3.1", "aws_provider": "5.0"},
    "quillvane": {"controller_ip": "10.0.0.1", "tf_controller_access": {"username": "admin"},
                  "ctrl_role_app": "app", "ctrl_role_ec2": "ec2", "gateway_role_app": null, "gateway_role_ec2": null},
    "aws": {"s3": {"name": "bkt", "role_name": "migration", "account": null, "region": null}},
    "config": {"exitgate_backup_dir": "exitgate-backup", "import_resources": false},
    "account_info": [
      {"account_id": "111", "role_name": "r", "account_name": null, "velox": "no", "max_velox_performance": null,
       "spoke_ha": "yes", "spoke_gw_size": null,
       "regions": [{"region": "us-east-1", "vpcs": [{"vpc_id": "vpc-1", "spoke_gw_size": null, "spoke_gw_name": "s"}]}]},
      {"account_id": "222", "role_name": "r", "account_name": null, "velox": "no", "max_velox_performance": null,
       "spoke_ha": "yes", "spoke_gw_size": null,
       "regions": [{"region": "us-east-1", "vpcs": [{"vpc_id": "vpc-2", "spoke_gw_size": null, "spoke_gw_name": "s"},
                                                    {"vpc_id": "vpc-3", "spoke_gw_size": null,
                                                     "spoke_gw_name": "s"}]}]}
    ]
  })");
  // The complete multi-account configuration passes as it stands.
  EXPECT_EQ(problems(c), "");

  // Only the first VPC must be there: the walk gives any other account or
  // region without entries its banner and goes on.
  Json sparse = c;
  // This adds a region with no VPCs to the second account.
  sparse["account_info"][1]["regions"].push_back({{"region", "eu-west-1"}, {"vpcs", Json::array()}});
  // This appends a copy of the second account as a third account.
  sparse["account_info"].push_back(sparse["account_info"][1]);
  // The third account is then left with no regions at all.
  sparse["account_info"][2]["regions"] = Json::array();
  // These role names are numbers, which pass here just as they do in the single-VPC layout.
  sparse["account_info"][0]["role_name"] = 42;
  sparse["quillvane"]["ctrl_role_app"] = 7;
  sparse["quillvane"]["gateway_role_app"] = 9;
  sparse["aws"]["s3"]["role_name"] = 10;
  // A region without VPCs and an account without regions both pass, because only the first region
  // of the first account must hold a VPC.
  EXPECT_EQ(problems(sparse), "");
  // An empty vpcs list in that first region is refused. It is reported as mistyped, with the need
  // for at least one entry.
  sparse["account_info"][0]["regions"][0]["vpcs"] = Json::array();
  EXPECT_EQ(problems(sparse),
            "mistyped keys: account_info[0].regions[0].vpcs (a list of at least one entry, got a list)");

  // A VPC entry with neither of its keys is reported once for each key.
  c["account_info"][1]["regions"][0]["vpcs"][1].erase("vpc_id");
  c["account_info"][1]["regions"][0]["vpcs"][1].erase("spoke_gw_name");
  c["quillvane"].erase("ctrl_role_ec2");
  // An empty regions list on the first account is refused, which it is not on the third.
  c["account_info"][0]["regions"] = Json::array();
  c["account_info"][1].erase("spoke_ha");
  // Missing keys are listed in the order quillvane, then the accounts by index, and the empty list
  // follows among the mistyped keys.
  EXPECT_EQ(
      problems(c),
      "missing keys: quillvane.ctrl_role_ec2, account_info[1].spoke_ha, account_info[1].regions[0].vpcs[1].vpc_id, "
      "account_info[1].regions[0].vpcs[1].spoke_gw_name; mistyped keys: account_info[0].regions (a list of at "
      "least one entry, got a list)");

  // Values no request or path can serve, and names within a slip of one the
  // readers take; a name far from any may be the Terraform migration's own.
  Json walk = sparse;
  // This puts one VPC back into the first region, so that walk starts from a configuration that
  // passes.
  walk["account_info"][0]["regions"][0]["vpcs"] =
      Json::array({{{"vpc_id", "vpc-1"}, {"spoke_gw_size", nullptr}, {"spoke_gw_name", "s"}}});
  // ASSERT stops the test here if walk fails, because the checks below depend on a clean start.
  ASSERT_EQ(problems(walk), "");
  // A top-level name far from every known key is not reported in this layout.
  walk["tf_workspace_notes"] = "kept for the Terraform migration";
  EXPECT_EQ(problems(walk), "");
  walk["terraform"]["terraform_output"] = "";
  walk["config"]["exitgate_backupdir"] = "exitgate-backup";
  walk["aws"]["s3"]["nmae"] = "bkt";
  walk["aws"]["s3"]["region"] = "EU-WEST-1";
  // A trailing blank makes the region invalid.
  walk["account_info"][0]["regions"][0]["region"] = "us-east-1 ";
  // This empty account_name does not appear in the expected report, unlike the empty
  // controller.aws_account_name of the single-VPC layout.
  walk["account_info"][0]["account_name"] = "";
  // Unknown keys come first, then empty keys, then the messages about single values, with the
  // aws.s3 region reported before the region of the account's entry.
  EXPECT_EQ(
      problems(walk),
      "unknown keys: aws.s3.nmae (did you mean aws.s3.name?), config.exitgate_backupdir (did you mean "
      "config.exitgate_backup_dir?); empty keys: terraform.terraform_output (a folder path); aws.s3.region must be a "
      "region name such as us-east-1, or null, got 'EU-WEST-1'; account_info[0].regions[0].region must be a "
      "region name such as us-east-1, got 'us-east-1 '");
}
