#include "mcp/service/tokens.h"

#include <variant>

#include "base/crypto.h"
#include "base/text.h"

namespace mivra {

Result<McpToken> generate_mcp_token(const RandomSource& random) {
  auto drawn = random.bytes<32>();
  if (auto* failed = std::get_if<RandomSourceError>(&drawn)) {
    const bool opening = failed->step == RandomSourceError::Step::kOpen;
    return Error{
        (opening ? "无法打开操作系统随机数源 /dev/urandom：" : "读取操作系统安全随机数失败：") +
        failed->os_text};
  }
  const std::string digits = hex_lower(std::get<0>(drawn));
  McpToken made;
  made.token = std::string(kMcpTokenPrefix) + digits;
  made.preview = std::string(kMcpTokenPrefix) + digits.substr(0, 4) + "...";
  made.hash = hash_token(made.token);
  return made;
}

std::string hash_token(std::string_view token) { return sha256_hex(trim_white_space(token)); }

bool token_hash_matches(std::string_view stored_hash, std::string_view presented_hash) {
  return constant_time_equals(stored_hash, presented_hash);
}

}  // namespace mivra
