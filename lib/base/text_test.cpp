#include "base/text.h"

#include <algorithm>
#include <iterator>
#include <gtest/gtest.h>

namespace mivra {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(Text, LossyDecodeReplacesEachMaximalInvalidSubpart) {
  // Cases from the Unicode standard's table of maximal subparts (U+FFFD substitution).
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = kFffd;
  const Case cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", r},
      {"\x80\x80", r + r},
      {"\xE2\x82", r},  // truncated 3-byte sequence: one replacement
      {"\xE2\x82"
       "a",
       r + "a"},
      {"\xF0\x9F\x98", r},          // truncated 4-byte sequence
      {"\xED\xA0\x80", r + r + r},  // surrogate: lead accepted alone, each trail replaced
      {"\xE0\x80\x80", r + r + r},  // overlong
      {"\xC0\xAF", r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Text, ValidityDoesNotDependOnWhereASequenceFallsInLongAsciiText) {
  struct Case {
    std::string sequence;
    bool valid;
  };
  const Case cases[] = {
      {"\xC3\xA9", true},  {"\xF0\x9F\x98\x80", true}, {"\x7F", true},          {"\xFF", false},
      {"\xE2\x82", false}, {"\xED\xA0\x80", false},    {"\xC3\xA9\x80", false},
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (const std::size_t after : {0, 1, 15, 16, 17}) {
        const std::string text = std::string(before, 'a') + c.sequence + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << before << " " << after;
        EXPECT_EQ(is_valid_utf8(text + c.sequence + text), c.valid) << before << " " << after;
      }
    }
  }
}

TEST(Text, CutCountsScalarsNotBytes) {
  const std::string chinese = "连接状态不可用";  // 7 scalars, 21 bytes
  EXPECT_EQ(cut_scalars(chinese, 3), "连接状");
  EXPECT_EQ(cut_scalars(chinese, 100), chinese);
  EXPECT_EQ(cut_scalars("a\xF0\x9F\x98\x80"
                        "b",
                        2),
            "a\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_scalars("abc", 0), "");
  EXPECT_EQ(scalar_count(chinese), 7u);
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {" \t\r\n x \n", "x"},
      {"\xE3\x80\x80"
       "全角\xE3\x80\x80",
       "全角"},  // U+3000 ideographic space
      {"\xC2\xA0"
       "a b\xE2\x80\xA8",
       "a b"},  // U+00A0, U+2028
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // U+200B is not White_Space
      {"\xC2\x85"
       "x\xE1\x9A\x80",
       "x"},  // U+0085, U+1680
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  EXPECT_TRUE(is_blank("\n \xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" a "));
}

TEST(Text, BlankSeparatedFieldsAreTheRunsBetweenBlanks) {
  using Fields = std::vector<std::string_view>;
  EXPECT_EQ(blank_separated_fields("  0: 0100007F:960A\t0A  1001\r"),
            (Fields{"0:", "0100007F:960A", "0A", "1001"}));
  EXPECT_EQ(blank_separated_fields("one"), Fields{"one"});
  EXPECT_TRUE(blank_separated_fields(" \t\r ").empty());
  EXPECT_TRUE(blank_separated_fields("").empty());
}

TEST(Text, TerminalEscapesAreRemoved) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[31mFATAL\x1b[0m[0000] decode config", "FATAL[0000] decode config"},
      {"INFO[0001] [\x1b[38;5;40m3735928559\x1b[0m 5ms] outbound",
       "INFO[0001] [3735928559 5ms] outbound"},
      {"\x1b]0;title\aline", "line"},
      {"\x1b]8;;https://a.test\x1b\\link\x1b]8;;\x1b\\ end", "link end"},
      {"\x1b]0;broken\nnext", "\nnext"},
      {"a\x1b(Bb\x1b"
       "7c",
       "abc"},
      {"\x1b[1;31", ""},
      {"keep \x1b", "keep "},
      {"\x1b\xE2\x80\x94 dash", "\xE2\x80\x94 dash"},
      {"plain \xE8\xBF\x9E\xE6\x8E\xA5\n", "plain \xE8\xBF\x9E\xE6\x8E\xA5\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_terminal_escapes(in), out) << in;
}

TEST(Text, AsciiCaseFoldingLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("LocalHost-ÄÖ"), "localhost-ÄÖ");
  std::string every_byte;
  std::string every_byte_lowered;
  for (int byte = 0; byte < 256; ++byte) {
    every_byte.push_back(static_cast<char>(byte));
    every_byte_lowered.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte));
  }
  for (std::size_t shift = 0; shift < 8; ++shift) {
    EXPECT_EQ(ascii_lower(every_byte.substr(shift)), every_byte_lowered.substr(shift)) << shift;
  }
  EXPECT_EQ(ascii_upper("c0ffee-äö"), "C0FFEE-äö");
  EXPECT_EQ(std::count_if(std::begin("09afAFgG/:@`\xff"), std::end("09afAFgG/:@`\xff"),
                          is_ascii_hex_digit),
            6);
  EXPECT_TRUE(ascii_iequals("OUTPUT", "output"));
  EXPECT_FALSE(ascii_iequals("output", "outputs"));
  EXPECT_TRUE(starts_with_ascii_ci("PRIVILEGE_REQUIRED: x", "privilege_required:"));
  EXPECT_FALSE(starts_with_ascii_ci("PRIV", "privilege"));
}

TEST(Text, UnsignedDecimal) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      {"8080", 8080},       {"+8080", 8080},         {"0", 0},
      {"65535", 65535},     {"65536", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt},  {"++1", std::nullopt},   {"-1", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt},    {"0x10", std::nullopt},
      {"١٢", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_unsigned_decimal<std::uint16_t>(c.text), c.expected) << c.text;
  EXPECT_EQ(parse_unsigned_decimal<std::uint32_t>("4294967295"), 4294967295u);
}

}  // namespace
}  // namespace mivra
