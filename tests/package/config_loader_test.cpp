/*
 * Tests the YAML loader. parse_yaml turns text into Json using core-schema typing and keeps key
 * order. It raises YamlError for foreign tags, broken syntax and multi-document streams, and for
 * hostile documents it raises YamlError with a message naming the reason. load_from_yaml raises
 * the same error with the file's path in it. The last test writes a temporary file before loading
 * it, while the others parse text given in the test.
 */
#include "package/config_loader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "package/files.h"
#include "support/test_support.h"

using trelmark::Json;

// Each key checks one typing rule, so a change to the loader's scalar resolution shows up here key
// by key.
TEST(YamlLoader, CoreSchemaTyping) {
  Json v = trelmark::parse_yaml(R"(
id: delete_exitgates_release_eips
acct: 012345678901
num: 12345
neg: -3
f: 1.5
e: 1e3
t: true
T: True
y: yes
off: off
n: null
tilde: ~
empty:
q: "true"
sq: '42'
list: [a, 1, 2.0]
hex: 0x1F
inf: .inf
)");
  EXPECT_EQ(v["id"], "delete_exitgates_release_eips");
  // The leading zero keeps the account number a string; read as an integer it would lose that zero
  // and become 12345678901.
  EXPECT_EQ(v["acct"], "012345678901");
  EXPECT_EQ(v["num"], 12345);
  EXPECT_EQ(v["neg"], -3);
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_EQ(v["t"], true);
  EXPECT_EQ(v["T"], true);
  // yes and off stay plain strings here; only true and True are read as booleans.
  EXPECT_EQ(v["y"], "yes");
  EXPECT_EQ(v["off"], "off");
  EXPECT_TRUE(v["n"].is_null());
  EXPECT_TRUE(v["tilde"].is_null());
  EXPECT_TRUE(v["empty"].is_null());
  EXPECT_EQ(v["q"], "true");
  EXPECT_EQ(v["sq"], "42");
  EXPECT_EQ(v["list"], Json::parse(R"(["a", 1, 2.0])"));
  // 0x1F is read as hexadecimal: 1 * 16 + 15 = 31.
  EXPECT_EQ(v["hex"], 31);
  EXPECT_TRUE(std::isinf(v["inf"].get<double>()));
  // key order kept
  EXPECT_EQ(v.begin().key(), "id");
}

TEST(YamlLoader, RefusesForeignTagsAndBadSyntax) {
  EXPECT_THROW(trelmark::parse_yaml("a: !!python/object:os.system x"), trelmark::YamlError);
  EXPECT_THROW(trelmark::parse_yaml("a: !custom x"), trelmark::YamlError);
  EXPECT_THROW(trelmark::parse_yaml("a: [1, 2"), trelmark::YamlError);
  // The standard !!str tag is accepted and turns 12 into the string "12", unlike the foreign and
  // custom tags above.
  EXPECT_EQ(trelmark::parse_yaml("a: !!str 12")["a"], "12");
  // A second document after --- is refused, while wholly empty input loads as null rather than
  // failing.
  EXPECT_THROW(trelmark::parse_yaml("a: 1\n---\nb: 2\n"), trelmark::YamlError);
  EXPECT_TRUE(trelmark::parse_yaml("").is_null());
}

TEST(YamlLoader, HostileDocumentsAreRefusedWithTheirReason) {
  // The integer cases sit just outside the signed 64-bit range, such as 9223372036854775808, which
  // is 2^63 and one past the largest value. Anchors used inside their own value are refused, as
  // are non-scalar or null keys and keys that repeat once read as text, like 1 and "1".
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"a: &a [1, *a]", "contains it"},
      {"a: &a {b: [*a]}", "contains it"},
      {"a: 18446744073709551615", "out of range"},
      {"a: 9223372036854775808", "out of range"},
      {"a: -9223372036854775809", "out of range"},
      {"a: 0xFFFFFFFFFFFFFFFF", "out of range"},
      {"a: 99999999999999999999999", "out of range"},
      {"? [a, b]\n: 1", "mapping key"},
      {"? {a: 1}\n: 1", "mapping key"},
      {"~: 1", "mapping key"},
      {"a: 1\nb: 2\na: 3", "duplicate key 'a'"},
      {"1: x\n\"1\": y", "duplicate key '1'"},
      {"a: \xc3\x28", "not UTF-8"},
      {"a: \xed\xa0\x80", "not UTF-8"},
      {"a: \xc0\xaf", "not UTF-8"},
  };
  // Each case must throw YamlError with the reason fragment somewhere in its message; a parse that
  // returns normally is reported as accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      trelmark::parse_yaml(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const trelmark::YamlError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(YamlLoader, SharedAliasesAndTheEdgesOfTheIntegerRangeLoad) {
  Json v = trelmark::parse_yaml(
      "max: 9223372036854775807\nmin: -9223372036854775808\nbase: &b {x: 1}\none: *b\ntwo: *b\nname: \"z\xc3\xa9\"\n");
  // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit value, and it must load exactly.
  EXPECT_EQ(v["max"].get<long long>(), 9223372036854775807LL);
  // The minimum is written as -9223372036854775807 - 1 because the literal 9223372036854775808
  // does not fit in long long.
  EXPECT_EQ(v["min"].get<long long>(), -9223372036854775807LL - 1);
  // An anchor reused by aliases that do not nest inside it is allowed, and each alias loads equal
  // to base.
  EXPECT_EQ(v["one"], v["base"]);
  EXPECT_EQ(v["two"], v["base"]);
  EXPECT_EQ(v["name"], "z\xc3\xa9");
}

TEST(YamlLoader, ALoadedFileIsNamedInItsError) {
  trelmark::testing::TempDir dir;
  // The file repeats key a, so loading must fail, and the message must carry the file's path so
  // the bad file can be found.
  trelmark::writeFileAtomic(dir.file("c.yaml"), "a: 1\na: 2\n");
  try {
    trelmark::load_from_yaml(dir.file("c.yaml"));
    ADD_FAILURE() << "accepted";
  } catch (const trelmark::YamlError& e) {
    EXPECT_NE(std::string(e.what()).find(dir.file("c.yaml")), std::string::npos) << e.what();
  }
}
