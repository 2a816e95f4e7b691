#pragma once
// Agent tokens: made once from the system random source, shown to the user once, and stored only
// as their SHA-256 hash and a short preview.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/random.h"
#include "base/result.h"

namespace mivra {

inline constexpr std::string_view kMcpTokenPrefix = "mivra_mcp_";
// The prefix and 64 hexadecimal digits of 32 random bytes.
inline constexpr std::size_t kMcpTokenLength = kMcpTokenPrefix.size() + 64;

struct McpToken {
  std::string token;    // the plain token, for the user's eyes only
  std::string preview;  // "mivra_mcp_", the first four digits, "..."
  std::string hash;     // `hash_token(token)`
};

// A fresh token. A random source that cannot be opened or read answers
// "无法打开操作系统随机数源 /dev/urandom：<detail>" or "读取操作系统安全随机数失败：<detail>"
// and no token is made.
Result<McpToken> generate_mcp_token(const RandomSource& random = system_random());

// SHA-256 of the token with white space trimmed at both ends, as 64 lower-case hex digits.
std::string hash_token(std::string_view token);

// Whether a stored token hash equals the hash of a presented token, compared in constant time so
// the time taken tells nothing about how much of a guess was right.
bool token_hash_matches(std::string_view stored_hash, std::string_view presented_hash);

}  // namespace mivra
