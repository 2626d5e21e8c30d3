/*
 * Tests the text forms used in messages: formatFloat writes doubles in the style of Python's repr,
 * pyRepr and pyStr give Python-style forms of JSON values, and dumpJson writes compact or indented
 * JSON with ASCII escapes.
 */
#include "package/values.h"

#include <gtest/gtest.h>

#include "package/json_text.h"

using trelmark::Json;

TEST(FormatFloat, ShortestFormWithFraction) {
  // Fixed notation always keeps a fractional part, as in 2500000000.0. Exponent form starts at
  // 1e16 and below 0.0001, with at least two exponent digits, as in 1e-05.
  const std::pair<double, const char*> cases[] = {
      {400000.0, "400000.0"},
      {0.5, "0.5"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.25, "-2.25"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {2.5e9, "2500000000.0"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(trelmark::formatFloat(v), want) << v;
}

TEST(PyRepr, MessageForms) {
  EXPECT_EQ(trelmark::pyRepr(Json(true)), "True");
  EXPECT_EQ(trelmark::pyRepr(Json(nullptr)), "None");
  EXPECT_EQ(trelmark::pyRepr(Json::array({"a", "b"})), "['a', 'b']");
  EXPECT_EQ(trelmark::pyRepr(Json::array()), "[]");
  // Keys keep their insertion order, k before f, and a whole double keeps its .0.
  EXPECT_EQ(trelmark::pyRepr(Json{{"k", 1}, {"f", 2.0}, {"n", nullptr}}), "{'k': 1, 'f': 2.0, 'n': None}");
  // A string that holds a single quote is wrapped in double quotes instead.
  EXPECT_EQ(trelmark::pyRepr(Json("it's")), "\"it's\"");
  EXPECT_EQ(trelmark::pyStr(Json("plain")), "plain");
  EXPECT_EQ(trelmark::textForm(Json(12345)), "12345");
  EXPECT_EQ(trelmark::listForm({"10.0.0.0/16", "100.64.0.0/16"}), "['10.0.0.0/16', '100.64.0.0/16']");
  // Every control character is escaped, as Python's repr does: a value never breaks a log line.
  EXPECT_EQ(trelmark::pyRepr(Json{{"r", "a\nb\tc\x1b[0m\x7f"}}), "{'r': 'a\\nb\\tc\\x1b[0m\\x7f'}");
}

TEST(DumpJson, TwoTextForms) {
  Json v = Json::parse(R"({"b": 1, "a": [1, 2.0, {"x": null}], "e": {}, "l": [], "s": "caf\u00e9 \ud83d\ude00"})");
  EXPECT_EQ(trelmark::dumpJson(v),
            R"({"b": 1, "a": [1, 2.0, {"x": null}], "e": {}, "l": [], "s": "caf\u00e9 \ud83d\ude00"})");
  EXPECT_EQ(trelmark::dumpJson(Json{{"a", Json::array({1, true})}, {"b", "x"}}, 4),
            "{\n    \"a\": [\n        1,\n        true\n    ],\n    \"b\": \"x\"\n}");
  EXPECT_EQ(trelmark::dumpJson(Json("q\"\\\n")), R"("q\"\\\n")");
}
