#include "json_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace tun_helper {
namespace {

JsonParse parse(JsonTree& tree, const std::string& text) {
  return tree.parse(text.data(), text.size(), text.size() + 1);
}

// Whether a text is JSON at all is judged against an independent reader.
TEST(JsonTree, ReadsExactlyWhatAStrictJsonReaderReads) {
  const std::vector<std::string> texts = {
      R"({"a":[1,-2.5e+3,0,true,false,null,"x\"\\\/\b\f\n\r\t\u00e9"],"b":{}})",
      " \t\r\n{\"a\":[]} \n",
      "\"\xE8\x8A\x82\"",
      "0",
      "-0.0E-0",
      "[[[[]]]]",
      "",
      " ",
      "{",
      "{\"a\":1,}",
      "[1,]",
      "[01]",
      "[1.]",
      "[.5]",
      "[+1]",
      "[1e]",
      "[-]",
      "[tru]",
      "[True]",
      "[nul]",
      "{\"a\" 1}",
      "{'a':1}",
      "{a:1}",
      "[\"\x01\"]",
      "[\"\t\"]",
      "[\"\\x\"]",
      "[\"\\u12g4\"]",
      "[\"\\u12\"]",
      "[\"abc]",
      "{\"a\":1}{}",
      "{\"a\":1} x",
      "{\"a\":1 /* c */}",
      "[1 2]",
      "{\"a\":1,\"a\":2}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    JsonTree tree;
    const bool oracle = nlohmann::json::accept(text, /*ignore_comments=*/false);
    EXPECT_EQ(parse(tree, text) == JsonParse::kOk, oracle);
  }
}

// Stricter than that reader where sing-box's reader is too: a byte order mark
// is not JSON there either.
TEST(JsonTree, RefusesEscapedNamesDeepNestingAndAByteOrderMark) {
  JsonTree tree;
  EXPECT_EQ(parse(tree, "\xEF\xBB\xBF{}"), JsonParse::kMalformed);
  EXPECT_EQ(parse(tree, R"({"\u0074ype":"tun"})"), JsonParse::kMalformed);
  EXPECT_EQ(parse(tree, R"({"type":"t\u0075n"})"), JsonParse::kOk);
  const std::string at_limit =
      std::string(JsonTree::kMaxDepth, '[') + std::string(JsonTree::kMaxDepth, ']');
  EXPECT_EQ(parse(tree, at_limit), JsonParse::kOk);
  EXPECT_EQ(parse(tree, "[" + at_limit + "]"), JsonParse::kMalformed);
}

TEST(JsonTree, NodesSpanTheTextInDocumentOrder) {
  const std::string text = R"( {"a":[1,{"b":"x\"y"}],"c":{},"d":"z"} )";
  JsonTree tree;
  ASSERT_EQ(parse(tree, text), JsonParse::kOk);
  ASSERT_TRUE(tree.is_object(0));
  EXPECT_EQ(tree.text(0), R"({"a":[1,{"b":"x\"y"}],"c":{},"d":"z"})");

  const uint32_t a = tree.first_child(0);
  EXPECT_EQ(tree.name(a), "a");
  EXPECT_EQ(tree.text(a), R"([1,{"b":"x\"y"}])");
  const uint32_t one = tree.first_child(a);
  EXPECT_EQ(tree.text(one), "1");
  EXPECT_EQ(tree.first_child(one), JsonNode::kNone);
  const uint32_t inner = tree.node(one).next;
  EXPECT_EQ(tree.node(inner).next, JsonNode::kNone);
  std::string_view value;
  EXPECT_FALSE(tree.plain_string(tree.member(inner, "b"), &value));  // it holds an escape

  const uint32_t c = tree.member(0, "c");
  EXPECT_EQ(tree.first_child(c), JsonNode::kNone);
  EXPECT_EQ(tree.node(c).next, tree.member(0, "d"));
  ASSERT_TRUE(tree.plain_string(tree.member(0, "d"), &value));
  EXPECT_EQ(value, "z");
  EXPECT_EQ(tree.member(0, "e"), JsonNode::kNone);
}

// The bound counts values without building anything: exactly, unless a
// container is empty; brackets and commas inside strings do not count.
TEST(JsonTree, CountsItsValuesBeforeMakingAnyNode) {
  struct Case {
    std::string text;
    size_t values;
  };
  const std::vector<Case> cases = {
      {"0", 1},
      {R"({"a":[1,2,{"b":null}],"c":"x"})", 7},
      {R"(["[,{","\",[",2])", 4},
      {"[]", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_value_bound(c.text.data(), c.text.size()), c.values);
    JsonTree tree;
    EXPECT_EQ(tree.parse(c.text.data(), c.text.size(), c.values), JsonParse::kOk);
    EXPECT_EQ(tree.parse(c.text.data(), c.text.size(), c.values - 1), JsonParse::kTooManyValues);
  }
}

TEST(JsonTree, DecodesAStringWithTheEscapesPrintableTextNeeds) {
  const std::string text = R"(["a\\b\"c\/d","e\n","f\u0041","ghij",5])";
  JsonTree tree;
  ASSERT_EQ(parse(tree, text), JsonParse::kOk);
  char out[8];
  size_t length = 0;
  uint32_t at = tree.first_child(0);
  ASSERT_TRUE(tree.unescaped_string(at, out, sizeof out, &length));
  EXPECT_EQ(std::string(out, length), "a\\b\"c/d");
  at = tree.node(at).next;
  EXPECT_FALSE(tree.unescaped_string(at, out, sizeof out, &length));  // a control character
  at = tree.node(at).next;
  EXPECT_FALSE(tree.unescaped_string(at, out, sizeof out, &length));  // any \u escape
  at = tree.node(at).next;
  EXPECT_FALSE(tree.unescaped_string(at, out, 3, &length));  // longer than the room given
  ASSERT_TRUE(tree.unescaped_string(at, out, 4, &length));
  EXPECT_EQ(std::string(out, length), "ghij");
  EXPECT_FALSE(tree.unescaped_string(tree.node(at).next, out, sizeof out, &length));
}

}  // namespace
}  // namespace tun_helper
