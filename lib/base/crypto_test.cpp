#include "base/crypto.h"

#include <string>

#include <gtest/gtest.h>

namespace mivra {
namespace {

// Digests recorded from node: crypto.createHash("sha256").update(text, "utf8").digest("hex").
TEST(Sha256Hex, MatchesNodeCrypto) {
  const struct {
    std::string input;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"中文令牌", "9745679fa479e40e7c9b1fd24135f1505e08a2b589dcab2f5ea8cbe205d5b218"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.size();
}

TEST(HexLower, TwoDigitsPerByteInOrder) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(ConstantTimeEquals, EqualOnlyForSameLengthAndBytes) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal) << c.a << "|" << c.b;
  }
}

}  // namespace
}  // namespace mivra
