#include "package/config_loader.h"

#include <gtest/gtest.h>

#include <cmath>

using trelmark::Json;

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
  EXPECT_EQ(v["acct"], "012345678901");
  EXPECT_EQ(v["num"], 12345);
  EXPECT_EQ(v["neg"], -3);
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_EQ(v["t"], true);
  EXPECT_EQ(v["T"], true);
  EXPECT_EQ(v["y"], "yes");
  EXPECT_EQ(v["off"], "off");
  EXPECT_TRUE(v["n"].is_null());
  EXPECT_TRUE(v["tilde"].is_null());
  EXPECT_TRUE(v["empty"].is_null());
  EXPECT_EQ(v["q"], "true");
  EXPECT_EQ(v["sq"], "42");
  EXPECT_EQ(v["list"], Json::parse(R"(["a", 1, 2.0])"));
  EXPECT_EQ(v["hex"], 31);
  EXPECT_TRUE(std::isinf(v["inf"].get<double>()));
  // key order kept
  EXPECT_EQ(v.begin().key(), "id");
}

TEST(YamlLoader, RefusesForeignTagsAndBadSyntax) {
  EXPECT_THROW(trelmark::parse_yaml("a: !!python/object:os.system x"), trelmark::YamlError);
  EXPECT_THROW(trelmark::parse_yaml("a: !custom x"), trelmark::YamlError);
  EXPECT_THROW(trelmark::parse_yaml("a: [1, 2"), trelmark::YamlError);
  EXPECT_EQ(trelmark::parse_yaml("a: !!str 12")["a"], "12");
  EXPECT_THROW(trelmark::parse_yaml("a: 1\n---\nb: 2\n"), trelmark::YamlError);
  EXPECT_TRUE(trelmark::parse_yaml("").is_null());
}
