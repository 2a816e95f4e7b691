#include "cc_sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "helper_io.h"
#include "helper_rules.h"

namespace tun_helper {
namespace {

std::string hash_in_pieces(const std::string& data, size_t piece) {
  CC_SHA256_CTX ctx;
  CC_SHA256_Init(&ctx);
  for (size_t at = 0; at < data.size(); at += piece) {
    const size_t take = std::min(piece, data.size() - at);
    CC_SHA256_Update(&ctx, data.data() + at, static_cast<CC_LONG>(take));
  }
  unsigned char digest[CC_SHA256_DIGEST_LENGTH];
  CC_SHA256_Final(digest, &ctx);
  char hex[65];
  digest_hex(digest, hex);
  return hex;
}

std::string openssl_sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(length, 32u);
  char hex[65];
  digest_hex(digest, hex);
  return hex;
}

// FIPS 180-2 appendix B and the NIST example values for SHA-256.
TEST(CcSha256, NistVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 20));
    for (size_t piece :
         {size_t{1}, size_t{3}, size_t{63}, size_t{64}, size_t{65}, size_t{1000003}}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(hash_in_pieces(c.message, piece), c.digest);
    }
  }
}

// Lengths around the padding boundaries, split in many ways, against OpenSSL.
TEST(CcSha256, MatchesOpenSslAcrossBlockBoundaries) {
  std::mt19937 random(20240611);
  for (size_t length : {0, 1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4097}) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(random());
    const std::string expected = openssl_sha256(data);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{100}, size_t{5000}}) {
      SCOPED_TRACE(testing::Message() << "length " << length << " piece " << piece);
      EXPECT_EQ(hash_in_pieces(data, piece), expected);
    }
  }
}

// The helper hashes the installed core with sha256_fd_hex; random files of
// sizes around its 32768-byte reads and past 1 MiB, against OpenSSL.
TEST(CcSha256, FileDigestMatchesOpenSslOnRandomFiles) {
  char dir_template[] = "/tmp/tun-helper-sha-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  std::mt19937 random(7);
  for (size_t length : {size_t{0}, size_t{1}, size_t{32767}, size_t{32768}, size_t{32769},
                        size_t{65536 + 13}, size_t{1048576 + 4099}}) {
    SCOPED_TRACE(length);
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(random());
    const std::string path = (dir / ("random-" + std::to_string(length))).string();
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_EQ(write_all_fd(out, data.data(), data.size()), 0);
    close(out);

    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    char hex[65];
    EXPECT_EQ(sha256_fd_hex(in, hex), 0);
    close(in);
    EXPECT_EQ(std::string(hex), openssl_sha256(data));
  }
  std::filesystem::remove_all(dir);
}

TEST(CcSha256, ReadErrorFails) {
  const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  char hex[65];
  EXPECT_EQ(sha256_fd_hex(directory, hex), -1);
  close(directory);
}

}  // namespace
}  // namespace tun_helper
