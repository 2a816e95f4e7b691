#include "base/crypto.h"

#include <array>
#include <cerrno>

// SHA-256 goes through OpenSSL's direct digest functions: its EVP interface loads the provider
// machinery (about 2 MB of the library's code and tables in memory) for the first hash, which the
// page asks for at start.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <unistd.h>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace mivra {
namespace {

// Files are read in blocks of this size, so a large core never sits in memory whole.
constexpr std::size_t kHashBlock = 32768;

std::string final_sha256_hex(SHA256_CTX& context) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256_Final(digest.data(), &context);
  return hex_lower(digest);
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  return final_sha256_hex(context);
}

Result<std::string> compute_file_sha256_hex(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error{"无法读取文件 " + path.string() + "：" + last_os_error_text()};

  SHA256_CTX context;
  SHA256_Init(&context);
  std::array<unsigned char, kHashBlock> block{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"读取文件校验失败：" + last_os_error_text()};
    }
    if (n == 0) break;
    SHA256_Update(&context, block.data(), static_cast<std::size_t>(n));
  }
  return final_sha256_hex(context);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace mivra
