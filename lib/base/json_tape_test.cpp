#include "base/json_tape.h"

#include <string>

#include <gtest/gtest.h>

namespace mivra {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The node parser is the oracle: the tape must accept exactly what it accepts, and read the same
// values from it.
void expect_agrees_with_node_parser(const std::string& text) {
  const Result<JsonNode> node = parse_json_node(text);
  const std::optional<JsonTape> tape = JsonTape::scan(text);
  ASSERT_EQ(tape.has_value(), node.ok()) << "text: " << text;
  if (!tape) return;
  EXPECT_EQ(tape->root().to_json(), node.value().to_json()) << "text: " << text;
  EXPECT_EQ(tape->root().describe(), node.value().describe()) << "text: " << text;
}

TEST(JsonTape, AcceptsExactlyWhatTheNodeParserAccepts) {
  const std::string cases[] = {
      // Members given twice, at several depths: valid JSON, refused later by the record readers.
      R"({"a": 1, "a": 2})",
      R"({"s": [{"id": "x", "id": "y"}], "s": {"k": {"k": 1, "k": 2}}})",
      R"({"a": 1, "\u0061": 2})",
      // Numbers.
      "0",
      "-0",
      "1",
      "-1",
      "1.5",
      "-1.5e-3",
      "1E+2",
      "1e2",
      "0.0",
      "10",
      "1.",
      ".5",
      "01",
      "-01",
      "00",
      "-",
      "+1",
      "1e",
      "1e+",
      "1.e2",
      "-.5",
      "1.5.3",
      "0x10",
      "1e400",
      "-1e400",
      "1e-400",
      "999999999999999999",  // the longest integers that need no conversion to be sure of
      "-999999999999999999",
      "9999999999999999999",
      "-9999999999999999999",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      std::string(400, '9'),
      "-" + std::string(400, '9'),
      "Infinity",
      "NaN",
      "-Infinity",
      // Literals.
      "true",
      "false",
      "null",
      "tru",
      "nul",
      "truex",
      "True",
      "[true false]",
      // Escapes.
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u0041\u00e9\u4e2d")",
      R"("\u0000")",
      R"("\ud83d\ude00")",
      R"("\uD83D\uDE00")",
      R"("\ud83d")",
      R"("\ude00")",
      R"("\ud83d\u0041")",
      R"("\ud83d\n")",
      R"("\ud83dx")",
      R"("\ude00\ud83d")",
      R"("\u12")",
      R"("\u12G4")",
      R"("\x41")",
      R"("\a")",
      R"("\')",
      R"("\)",
      "\"\\",
      R"("\u)",
      R"("\ud83d\u")",
      // Control characters and UTF-8 written as is.
      std::string("\"a\0b\"", 5),
      "\"a\tb\"",
      "\"a\nb\"",
      "\"\x1f\"",
      "\"\x7f\"",
      "\"中文\"",
      "\"\xC3\xA9\"",
      "\"\xF0\x9F\x98\x80\"",
      "\"\xC0\xAF\"",
      "\"\xC1\xBF\"",
      "\"\xE0\x80\xAF\"",
      "\"\xE0\x9F\xBF\"",
      "\"\xED\xA0\x80\"",
      "\"\xED\x9F\xBF\"",
      "\"\xEF\xBF\xBF\"",
      "\"\xF0\x80\x80\xAF\"",
      "\"\xF0\x8F\xBF\xBF\"",
      "\"\xF4\x8F\xBF\xBF\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\x80\x80\"",
      "\"\xFF\"",
      "\"\x80\"",
      "\"\xC3\"",
      "\"\xC3\x28\"",
      "\"\xE2\x82\"",
      "\"\xE2\x82\x28\"",
      "\"\xF0\x9F\x98\"",
      "{\"\xC3\x28\": 1}",
      "\"\xC3",
      // Strings long enough to be read eight bytes at a time, with the odd byte at each offset.
      "\"abcdefghijklmnopqrstuvwxyz\"",
      "\"abcdefgh\\\"ijklmnop\"",
      "\"abcdefghijklmno\x01\"",
      "\"abcdefghijklm\xC3\xA9nop\"",
      "\"abcdefghijklm\xC3nop\"",
      "\"abcdefghijklmnop",
      "\"abcdefg\"hijklmnop\"",
      // Around the value.
      " \t\r\n{} \t\r\n",
      "{} x",
      "{}{}",
      "{},",
      "[1] ]",
      "1 2",
      "",
      " ",
      "\n",
      std::string("{}\0", 3),
      std::string("{} \0 garbage", 13),
      std::string("\0{}", 3),
      std::string("[1,\0]", 5),
      std::string("{\"a\"\0: 1}", 9),
      "\xEF\xBB\xBF{}",
      "\xEF\xBB\xBF",
      "\xEF\xBB{}",
      "\xEF{}",
      " \xEF\xBB\xBF{}",
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      "\f{}",
      "\v{}",
      "/* comment */ {}",
      "{} // comment",
      // Structure.
      "{",
      "}",
      "[",
      "]",
      "[1,]",
      "[,1]",
      "[1 2]",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\" 1}",
      "{a: 1}",
      "{\"a\": 1,}",
      "{,}",
      "{'a': 1}",
      "[[[]]]",
      "[{}, [], \"\", 0, null]",
      "{\"\": {\"\": []}}",
      // Nesting up to the limit and one beyond it, by arrays and by objects.
      nested(kMaxJsonNodeDepth),
      nested(kMaxJsonNodeDepth + 1),
      "{\"a\":" + nested(kMaxJsonNodeDepth - 1) + "}",
      "{\"a\":" + nested(kMaxJsonNodeDepth) + "}",
  };
  for (const std::string& text : cases) expect_agrees_with_node_parser(text);
}

TEST(JsonTape, WalksMembersAndItemsInDocumentOrderWithRepeats) {
  const std::string text = R"({"b": [1, {"x": "\u00e9"}, -2], "a": true, "b": null})";
  const std::optional<JsonTape> tape = JsonTape::scan(text);
  ASSERT_TRUE(tape);
  std::vector<std::string> names;
  tape->root().each_member([&](std::string_view name, const JsonTapeValue&) {
    names.emplace_back(name);
    return true;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "b"}));
  std::vector<std::string> items;
  tape->root().each_member([&](std::string_view, const JsonTapeValue& value) {
    value.each_item([&](const JsonTapeValue& item) {
      items.push_back(item.describe());
      return true;
    });
    return false;  // the first member only
  });
  EXPECT_EQ(items, (std::vector<std::string>{"integer `1`", "map", "integer `-2`"}));
}

}  // namespace
}  // namespace mivra
