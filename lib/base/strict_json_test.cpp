#include "base/strict_json.h"

#include <string>

#include <gtest/gtest.h>

namespace mivra {
namespace {

using Kind = JsonNode::Kind;

TEST(ParseJsonNode, KeepsRepeatedMembersInDocumentOrder) {
  const auto node = parse_json_node(R"({"port": 1, "x": {}, "port": 2})");
  ASSERT_TRUE(node.ok()) << node.error();
  ASSERT_EQ(node.value().members.size(), 3u);
  EXPECT_EQ(node.value().members[0].name, "port");
  EXPECT_EQ(node.value().members[2].name, "port");
  EXPECT_EQ(node.value().members[2].value.unsigned_number, 2u);
  // As a plain value the last of the repeated members counts.
  EXPECT_EQ(node.value().to_json(), Json::parse(R"({"port": 2, "x": {}})"));
}

TEST(ParseJsonNode, NumbersKeepTheKindTheyWereWrittenIn) {
  const struct {
    std::string text;
    Kind kind;
    std::string described;
  } cases[] = {
      {"38410", Kind::kUnsigned, "integer `38410`"},
      {"18446744073709551615", Kind::kUnsigned, "integer `18446744073709551615`"},
      {"-1", Kind::kNegative, "integer `-1`"},
      {"-0", Kind::kNegative, "integer `0`"},
      {"38410.0", Kind::kFloat, "floating point `38410.0`"},
      {"3e4", Kind::kFloat, "floating point `3e4`"},
      {"18446744073709551616", Kind::kFloat, "floating point `18446744073709551616`"},
      {"\"中\\n\"", Kind::kString, "string \"中\\n\""},
      {"true", Kind::kBoolean, "boolean `true`"},
      {"null", Kind::kNull, "null"},
      {"[]", Kind::kArray, "sequence"},
      {"{}", Kind::kObject, "map"},
  };
  for (const auto& c : cases) {
    const auto node = parse_json_node(c.text);
    ASSERT_TRUE(node.ok()) << c.text << ": " << node.error();
    EXPECT_EQ(node.value().kind, c.kind) << c.text;
    EXPECT_EQ(node.value().describe(), c.described) << c.text;
  }
}

TEST(ParseJsonNode, FailsWithTheParsersDescription) {
  const struct {
    std::string text;
    std::string error_start;
  } cases[] = {
      {"{\"a\": 1} x", "parse error at line 1, column 10: syntax error while parsing value"},
      {"{\"a\": }", "parse error at line 1, column 7: syntax error while parsing value"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input"},
      {"\"\xff\"",
       "parse error at line 1, column 2: syntax error while parsing value - invalid "
       "string: ill-formed UTF-8 byte"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    const auto node = parse_json_node(c.text);
    ASSERT_FALSE(node.ok()) << c.text;
    EXPECT_TRUE(node.error().starts_with(c.error_start)) << node.error();
  }
}

TEST(JsonNodeFrom, ParsedValuesKeepTheirKinds) {
  const Json value = Json::parse(R"({"a": [1, -2, 2.5, "x", null, false]})");
  const JsonNode node = json_node_from(value);
  ASSERT_EQ(node.kind, Kind::kObject);
  const auto& items = node.members.at(0).value.items;
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].kind, Kind::kUnsigned);
  EXPECT_EQ(items[1].kind, Kind::kNegative);
  EXPECT_EQ(items[2].kind, Kind::kFloat);
  EXPECT_EQ(items[3].kind, Kind::kString);
  EXPECT_EQ(items[4].kind, Kind::kNull);
  EXPECT_EQ(items[5].kind, Kind::kBoolean);
  EXPECT_EQ(node.to_json(), value);
  // A non-negative number held in the signed kind, as code may build it, counts as unsigned.
  EXPECT_EQ(json_node_from(Json(std::int64_t{5})).kind, Kind::kUnsigned);
}

TEST(JsonNodeToCompact, WritesEveryNumberAsItWasWritten) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"18446744073709551616", "18446744073709551616"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-0", "-0"},
      {"1.50", "1.50"},
      {"-0.0", "-0.0"},
      {"2.50E+3", "2.50E+3"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      // White space goes; strings come out in the program's one escaping; repeats stay.
      {R"({ "id" : 1.50, "a": [true, null, "\u00e9\n"], "id": 2 })",
       R"({"id":1.50,"a":[true,null,"é\n"],"id":2})"},
  };
  for (const auto& c : cases) {
    const auto node = parse_json_node(c.text);
    ASSERT_TRUE(node.ok()) << c.text << ": " << node.error();
    EXPECT_EQ(to_compact(node.value()), c.written);
  }
  // A value built in code is written as the usual writer writes it.
  const Json built = Json::parse(R"({"z":[1,-2,0.5,"x"],"a":{"k":null}})");
  EXPECT_EQ(to_compact(json_node_from(built)), to_compact(built));
}

}  // namespace
}  // namespace mivra
