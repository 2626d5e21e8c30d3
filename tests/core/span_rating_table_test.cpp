/*
 * Tests load_from_yaml for the span rating table. On success it returns the dictionary with text
 * stripped and every throughput as a float. On validation failure it prints a JSON list of {loc,
 * type, msg} entries to stdout, writes one line per row problem to stderr and ends with
 * ProcessExit status 1. A wrong mode id, a non-mapping document, several documents, bad YAML,
 * foreign tags and a missing file are instead thrown to the caller with nothing printed. load()
 * writes the YAML to a temporary file, captures both output streams around the call and records
 * how it ended in an Outcome.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/config_span_rating_table.h"
#include "package/config_loader.h"
#include "package/exceptions.h"
#include "package/files.h"
#include "support/test_support.h"

using trelmark::Json;
namespace srt = trelmark::config_span_rating_table;

namespace {

// On any run, result is set on success, exitStatus on ProcessExit and error on any other
// std::exception.
struct Outcome {
  std::optional<Json> result;     // returned dictionary
  std::optional<int> exitStatus;  // ProcessExit
  std::string error;              // what() of an error that reached the caller
  std::string out;                // standard output
  std::string err;                // standard error
  std::string path;               // the table file
};

// Exceptions are caught inside so that both captures are always collected, and an escaping error
// cannot leave stdout or stderr captured.
Outcome load(const std::string& yaml) {
  trelmark::testing::TempDir dir;
  std::string path = dir.file("table.yaml");
  trelmark::writeFileAtomic(path, yaml);
  Outcome o;
  o.path = path;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try {
    o.result = srt::load_from_yaml(path);
  } catch (const trelmark::ProcessExit& e) {
    o.exitStatus = e.status;
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

// Two valid rows with no id line; cases prepend their own id. The integer and exponent throughputs
// exercise float conversion.
const char* kRows = R"(
span_rating_table:
  - instance: c5.large
    throughput: 2500000000
  - instance: t3.small
    throughput: 5.0e8
)";

}  // namespace

// Whitespace around id and instance is stripped. The integer 1000, the exponent 5.0e8 and the text
// "25e9" all come back as floats, and rows stay in file order.
TEST(SpanRatingTable, LoadsStrippedValuesInFileOrder) {
  Outcome o = load(R"(id: "  span_rating_table  "
span_rating_table:
  - instance: "  c5.large "
    throughput: 1000
  - instance: t3.small
    throughput: 5.0e8
  - instance: c5n.4xlarge
    throughput: "25e9"
)");
  ASSERT_TRUE(o.result) << o.error << o.out;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(
      o.result->dump(),
      R"({"id":"span_rating_table","span_rating_table":[{"instance":"c5.large","throughput":1000.0},)"
      R"({"instance":"t3.small","throughput":500000000.0},{"instance":"c5n.4xlarge","throughput":25000000000.0}]})");
  // Checks the float type itself, because an integer 1000 would dump differently from 1000.0.
  for (const auto& row : (*o.result)["span_rating_table"]) EXPECT_TRUE(row["throughput"].is_number_float());
}

TEST(SpanRatingTable, ValidationFailuresPrintTheErrorListAndExitOne) {
  struct Case {
    const char* what;
    std::string yaml;
    Json locs;  // the "loc" of every reported entry, in order
    Json types;
  };
  // A bad id is reported alone, without examining the invalid table "5". A null table counts as
  // missing, just like an absent one. In the last case the row errors come in row order and the
  // top-level x comes after them, though x precedes the table in the file.
  const std::vector<Case> cases = {
      {"id not a mode id, rows not examined", std::string("id: spans\n") + "span_rating_table: 5\n",
       Json::parse(R"([["id"]])"), Json::parse(R"(["value_error"])")},
      {"id missing", kRows, Json::parse(R"([["id"]])"), Json::parse(R"(["missing"])")},
      {"id not a text", std::string("id: 7\n") + kRows, Json::parse(R"([["id"]])"), Json::parse(R"(["string_type"])")},
      {"extra top-level key", std::string("id: span_rating_table\nextra: 1\n") + kRows, Json::parse(R"([["extra"]])"),
       Json::parse(R"(["extra_forbidden"])")},
      {"extra key in a row, located by index",
       "id: span_rating_table\nspan_rating_table:\n  - {instance: a, throughput: 1}\n  - {instance: b, throughput: 2, "
       "x: 1}\n",
       Json::parse(R"([["span_rating_table", 1, "x"]])"), Json::parse(R"(["extra_forbidden"])")},
      {"row without instance or throughput", "id: span_rating_table\nspan_rating_table:\n  - {}\n",
       Json::parse(R"([["span_rating_table", 0, "instance"], ["span_rating_table", 0, "throughput"]])"),
       Json::parse(R"(["missing", "missing"])")},
      {"throughput a word", "id: span_rating_table\nspan_rating_table:\n  - {instance: a, throughput: fast}\n",
       Json::parse(R"([["span_rating_table", 0, "throughput"]])"), Json::parse(R"(["float_parsing"])")},
      {"throughput a truth value", "id: span_rating_table\nspan_rating_table:\n  - {instance: a, throughput: true}\n",
       Json::parse(R"([["span_rating_table", 0, "throughput"]])"), Json::parse(R"(["float_type"])")},
      {"throughput infinite", "id: span_rating_table\nspan_rating_table:\n  - {instance: a, throughput: .inf}\n",
       Json::parse(R"([["span_rating_table", 0, "throughput"]])"), Json::parse(R"(["finite_number"])")},
      {"throughput zero", "id: span_rating_table\nspan_rating_table:\n  - {instance: a, throughput: 0}\n",
       Json::parse(R"([["span_rating_table", 0, "throughput"]])"), Json::parse(R"(["greater_than"])")},
      {"throughput negative", "id: span_rating_table\nspan_rating_table:\n  - {instance: a, throughput: -5}\n",
       Json::parse(R"([["span_rating_table", 0, "throughput"]])"), Json::parse(R"(["greater_than"])")},
      {"instance a number", "id: span_rating_table\nspan_rating_table:\n  - {instance: 5, throughput: 1}\n",
       Json::parse(R"([["span_rating_table", 0, "instance"]])"), Json::parse(R"(["string_type"])")},
      {"row not a mapping", "id: span_rating_table\nspan_rating_table:\n  - [a, 1]\n",
       Json::parse(R"([["span_rating_table", 0]])"), Json::parse(R"(["model_type"])")},
      {"table a mapping", "id: span_rating_table\nspan_rating_table: {instance: a}\n",
       Json::parse(R"([["span_rating_table"]])"), Json::parse(R"(["list_type"])")},
      {"table absent", "id: span_rating_table\n", Json::parse(R"([["span_rating_table"]])"),
       Json::parse(R"(["missing"])")},
      {"table null", "id: span_rating_table\nspan_rating_table:\n", Json::parse(R"([["span_rating_table"]])"),
       Json::parse(R"(["missing"])")},
      {"table empty", "id: span_rating_table\nspan_rating_table: []\n", Json::parse(R"([["span_rating_table"]])"),
       Json::parse(R"(["too_short"])")},
      {"every failed check of the table at once",
       "id: span_rating_table\nx: 1\nspan_rating_table:\n  - {instance: a}\n  - {instance: b, throughput: 2}\n  - "
       "{throughput: 3}\n",
       Json::parse(R"([["span_rating_table", 0, "throughput"], ["span_rating_table", 2, "instance"], ["x"]])"),
       Json::parse(R"(["missing", "missing", "extra_forbidden"])")},
  };
  // Every case must exit with status 1. The loc and type of each printed entry are collected in
  // order and compared whole, so an extra or reordered entry fails.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Outcome o = load(tc.yaml);
    ASSERT_EQ(o.exitStatus, 1) << o.error;
    Json errors = Json::parse(o.out);
    ASSERT_TRUE(errors.is_array());
    Json locs = Json::array(), types = Json::array();
    for (const auto& e : errors) {
      locs.push_back(e["loc"]);
      types.push_back(e["type"]);
      // Every entry also needs a non-empty message text.
      EXPECT_TRUE(e["msg"].is_string() && !e["msg"].get<std::string>().empty());
    }
    EXPECT_EQ(locs, tc.locs);
    EXPECT_EQ(types, tc.types);
  }
}

// The bad id's msg starts with "id must be one of {" and quotes the accepted id.
TEST(SpanRatingTable, MessagesThatTheOperatorReads) {
  Outcome badId = load("id: spans\n");
  ASSERT_EQ(badId.exitStatus, 1);
  std::string msg = Json::parse(badId.out)[0]["msg"];
  EXPECT_EQ(msg.rfind("id must be one of {", 0), 0u) << msg;
  EXPECT_NE(msg.find("'span_rating_table'"), std::string::npos);

  // Row 1 is valid, so it is absent from stderr.
  Outcome rows = load(
      "id: span_rating_table\nspan_rating_table:\n  - {instance: c5.large, throughput: 1}\n"
      "  - {instance: t3.small, throughput: lots}\n  - {instance: ' c5.xlarge ', throughput: -5}\n  - {throughput: "
      "2, x: 1}\n");
  ASSERT_EQ(rows.exitStatus, 1);
  // Each stderr line is "**Error** <path>: " plus a 1-based row number. The stripped instance name
  // is added when the row has one, so " c5.xlarge " shows as c5.xlarge. Row 4 has no instance and
  // gets two lines, one per failed check.
  const std::string file = "**Error** " + rows.path + ": ";
  EXPECT_EQ(rows.err, file + "row 2 (instance t3.small): throughput must be a positive number\n" + file +
                          "row 3 (instance c5.xlarge): throughput must be a positive number\n" + file +
                          "row 4: instance: Field required\n" + file + "row 4: x: Extra inputs are not permitted\n");

  // An empty table's message must mention needing at least one row.
  Outcome empty = load("id: span_rating_table\nspan_rating_table: []\n");
  ASSERT_EQ(empty.exitStatus, 1);
  EXPECT_NE(Json::parse(empty.out)[0]["msg"].get<std::string>().find("at least one row"), std::string::npos);
}

// These errors carry no exit status and no result, and print nothing to stdout. A different mode
// id is refused before its bad table or extra key is checked, and an empty file reads as None.
TEST(SpanRatingTable, ErrorsThatGoToTheCallerPrintNothing) {
  struct Case {
    const char* what;
    std::string yaml;
    std::string message;  // part of what()
  };
  const std::vector<Case> cases = {
      {"a mode id that is not the table, bad rows unchecked",
       "id: keep_one_exitgate_per_az\nspan_rating_table: 5\nextra: 1\n",
       "YAML id attribute is NOT set to \"span_rating_table\""},
      {"empty file", "", "expected a dictionary, got None"},
      {"a list", "- a\n- b\n", "expected a dictionary, got a list"},
      {"a scalar", "span_rating_table\n", "expected a dictionary, got a text"},
      {"two documents", std::string("id: span_rating_table\n") + kRows + "---\nid: x\n", "single YAML document"},
      {"bad YAML", "id: [span_rating_table\n", ""},
      {"a foreign tag", "id: !!python/object/apply:os.system [echo]\n", "unsupported YAML tag"},
  };
  // For the bad-YAML case the message is empty, and find("") is always 0, so only the non-empty
  // error is checked.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Outcome o = load(tc.yaml);
    EXPECT_FALSE(o.exitStatus);
    EXPECT_FALSE(o.result);
    EXPECT_NE(o.error, "");
    EXPECT_NE(o.error.find(tc.message), std::string::npos) << o.error;
    EXPECT_EQ(o.out, "");
  }
}

// A file that does not exist is thrown to the caller as a runtime_error, not turned into an exit.
TEST(SpanRatingTable, MissingFileGoesToTheCaller) {
  trelmark::testing::TempDir dir;
  EXPECT_THROW(srt::load_from_yaml(dir.file("absent.yaml")), std::runtime_error);
}

// A nullopt table is written as null rather than dropped from the dictionary.
TEST(SpanRatingTable, DumpToDictKeepsANullTable) {
  srt::SizeTableConfig c{"span_rating_table", std::nullopt};
  EXPECT_EQ(srt::dump_to_dict(c).dump(), R"({"id":"span_rating_table","span_rating_table":null})");
}
