/*
 * Pins down how JSON values are written, parsed and read back through typed accessors. Texts are
 * compared byte for byte, so key order and spacing count as part of the result. Failures are
 * expected as empty optionals, whether the text is malformed, the file is missing or a member has
 * the wrong type. The file test runs in a temporary directory, and its steps build on each other:
 * missing, damaged, then repaired.
 */
#include "base/json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

TEST(Json, AssembledObjectsSortKeysAndRecordsKeepOrder) {
  Json sorted;
  sorted["zeta"] = 1;
  sorted["alpha"] = Json::object({{"b", 2}, {"a", 1}});
  EXPECT_EQ(to_compact(sorted), R"({"alpha":{"a":1,"b":2},"zeta":1})");

  // Keys go in against alphabetical order, so a container that sorted them would give alpha first
  // and fail.
  OrderedJson record;
  record["zeta"] = 1;
  record["alpha"] = 2;
  EXPECT_EQ(to_compact(record), R"({"zeta":1,"alpha":2})");
}

TEST(Json, PrettyIsTwoSpaceIndentation) {
  Json value = {{"a", Json::array({1, 2})}};
  EXPECT_EQ(to_pretty(value), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  // The byte 0xFF occurs in no UTF-8 sequence; the expected EF BF BD is U+FFFD, the replacement
  // character.
  Json value = std::string("ok\xff");
  EXPECT_EQ(to_compact(value), "\"ok\xEF\xBF\xBD\"");
}

TEST(Json, ParseFailureIsEmpty) {
  EXPECT_FALSE(parse_json("{\"a\":").has_value());
  EXPECT_FALSE(parse_json("").has_value());
  ASSERT_TRUE(parse_json("[1]").has_value());
  const auto ordered = parse_ordered_json(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(to_compact(*ordered), R"({"b":1,"a":2})");
}

// A file that does not parse (cut short by a crash, say) is kept beside itself, private, before
// the reader falls back to a default that a later save would write over it.
TEST(Json, AFileThatDoesNotParseIsKeptBesideItself) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "tunnel-mode.json";
  const fs::path copy = dir.path() / "tunnel-mode.json.corrupt";
  EXPECT_EQ(read_json_file(file), std::nullopt);  // missing: no copy
  EXPECT_FALSE(fs::exists(copy));

  ASSERT_TRUE(write_file(file, R"({"mode":"t)").ok());
  EXPECT_EQ(read_json_file(file), std::nullopt);
  EXPECT_EQ(read_file(copy).value(), R"({"mode":"t)");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(file).value(), R"({"mode":"t)");  // the reader changes nothing else

  ASSERT_TRUE(write_file(file, R"({"mode":"tun"})").ok());
  EXPECT_EQ(read_json_file(file), parse_json(R"({"mode":"tun"})"));
  EXPECT_EQ(read_file(copy).value(), R"({"mode":"t)");  // the copy stays
}

TEST(Json, UnsignedIntegerOnlyWhenWrittenAsOne) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  // The notation decides, not the value: 443.0 and 4e2 are whole numbers, yet both are refused.
  const Case cases[] = {
      {"443", 443},
      {"0", 0},
      {"443.0", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"4e2", std::nullopt},
      {"\"443\"", std::nullopt},
      {"true", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& c : cases) {
    const auto value = parse_json(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(json_unsigned(*value), c.expected) << c.text;
  }
  // 65535 is the largest 16-bit value; 65536 must come back empty, not wrapped to 0.
  EXPECT_EQ(json_port(*parse_json("65535")), std::optional<std::uint16_t>(65535));
  EXPECT_EQ(json_port(*parse_json("65536")), std::nullopt);
}

TEST(Json, StringMember) {
  const Json value = {{"a", "x"}, {"b", 1}};
  EXPECT_EQ(json_string_member(value, "a"), std::optional<std::string>("x"));
  EXPECT_EQ(json_string_member(value, "b"), std::nullopt);
  EXPECT_EQ(json_string_member(value, "c"), std::nullopt);
  EXPECT_EQ(json_string_member(Json::array(), "a"), std::nullopt);
}

}  // namespace
}  // namespace mivra
