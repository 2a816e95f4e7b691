#include "mcp/service/tokens.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/os_error.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

TEST(McpToken, IsPrefixAndSixtyFourHexDigitsWithPreviewAndHash) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto made = generate_mcp_token();
    ASSERT_TRUE(made.ok()) << made.error();
    const McpToken& token = made.value();
    ASSERT_EQ(token.token.size(), 74u);
    EXPECT_TRUE(token.token.starts_with("mivra_mcp_"));
    EXPECT_EQ(token.token.find_first_not_of("0123456789abcdef", 10), std::string::npos);
    EXPECT_EQ(token.preview, token.token.substr(0, 14) + "...");
    EXPECT_EQ(token.hash, hash_token(token.token));
    seen.insert(token.token);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// The random part is the source's bytes in hexadecimal; the hash is node's
// crypto.createHash("sha256") of the token.
TEST(McpToken, EncodesTheSourceBytes) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "zeros") << std::string(32, '\0');
  const auto made = generate_mcp_token(RandomSource(dir.path() / "zeros"));
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made.value().token, "mivra_mcp_" + std::string(64, '0'));
  EXPECT_EQ(made.value().preview, "mivra_mcp_0000...");
  EXPECT_EQ(made.value().hash, "c2628368ae7af76e531a499c8dfe2be458f551a97fa8d2193e1ced94c625091e");
}

TEST(McpToken, RandomSourceFailureAnswersTheTextAndMakesNoToken) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "short") << "too short";
  const struct {
    std::filesystem::path device;
    std::string error;
  } cases[] = {
      {dir.path() / "missing", "无法打开操作系统随机数源 /dev/urandom：" + os_error_text(ENOENT)},
      {dir.path() / "short", "读取操作系统安全随机数失败：" + os_error_text(EIO)},
  };
  for (const auto& c : cases) {
    const auto made = generate_mcp_token(RandomSource(c.device));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), c.error);
  }
}

TEST(HashToken, TrimsWhiteSpaceFirst) {
  const std::string token = "mivra_mcp_" + std::string(64, '0');
  const std::string expected = "c2628368ae7af76e531a499c8dfe2be458f551a97fa8d2193e1ced94c625091e";
  for (const std::string& presented : {token, " " + token + "\n", "\t" + token + "\u3000"}) {
    EXPECT_EQ(hash_token(presented), expected) << presented;
  }
  EXPECT_NE(hash_token(token + "0"), expected);
}

TEST(TokenHashMatches, OnlyTheSameHash) {
  const std::string hash = hash_token("mivra_mcp_a");
  EXPECT_TRUE(token_hash_matches(hash, hash_token(" mivra_mcp_a ")));
  EXPECT_FALSE(token_hash_matches(hash, hash_token("mivra_mcp_b")));
  EXPECT_FALSE(token_hash_matches(hash, hash.substr(0, 63)));
  EXPECT_FALSE(token_hash_matches(hash, ""));
}

}  // namespace
}  // namespace mivra
