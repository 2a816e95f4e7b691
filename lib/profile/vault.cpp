#include "profile/vault.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <variant>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/random.h"
#include "base/text.h"
#include "platform/tools.h"

namespace mivra {
namespace {

constexpr std::string_view kMagic = "MIVRA-AES1";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = kMagic.size() + kNonceSize;
constexpr std::size_t kMaxTokenBytes = 8192;

constexpr std::string_view kInvalidKeyText = "安全存储密钥无效，请清除此应用数据后重新导入。";

using Nonce = std::array<std::uint8_t, kNonceSize>;

// N bytes of the system random source; the OS error text on failure.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> random_bytes() {
  auto drawn = system_random().bytes<N>();
  if (auto* failed = std::get_if<RandomSourceError>(&drawn)) return Error{failed->os_text};
  return std::get<0>(drawn);
}

std::string bytes_text(const VaultKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

VaultKey key_from_bytes(std::string_view bytes) {
  VaultKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

bool exists_any(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool keychain_switched_off() {
  const char* value = std::getenv(kDisableKeychainVariable);
  return value != nullptr && std::string_view(value) == "1";
}

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Ciphertext followed by the tag, or nothing when the cipher fails.
std::optional<std::string> seal(const VaultKey& key, const Nonce& nonce,
                                std::string_view plaintext) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(context.get(), cursor, &written,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return std::nullopt;
  }
  int final_written = 0;
  if (EVP_EncryptFinal_ex(context.get(), cursor + written, &final_written) != 1)
    return std::nullopt;
  const std::size_t body = static_cast<std::size_t>(written + final_written);
  if (body != plaintext.size()) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cursor + body) != 1) {
    return std::nullopt;
  }
  return out;
}

// The plaintext when the sealed bytes (ciphertext then tag) authenticate under key and nonce.
std::optional<std::string> open_sealed(const VaultKey& key, std::string_view nonce,
                                       std::string_view sealed) {
  if (sealed.size() < kTagSize) return std::nullopt;
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(ciphertext.size()));
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return std::nullopt;
  }
  std::string out(ciphertext.size(), '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(context.get(), cursor, &written,
                        reinterpret_cast<const unsigned char*>(ciphertext.data()),
                        static_cast<int>(ciphertext.size())) != 1) {
    return std::nullopt;
  }
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return std::nullopt;
  }
  int final_written = 0;
  if (EVP_DecryptFinal_ex(context.get(), cursor + written, &final_written) != 1)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(written + final_written));
  return out;
}

}  // namespace

std::optional<VaultKey> parse_hex_key(std::string_view text) {
  const std::string_view digits = trim_white_space(text);
  if (digits.size() != 64) return std::nullopt;
  const auto value = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  VaultKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = value(digits[2 * i]);
    const int low = value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

Result<VaultKey> load_or_create_file_key(const fs::path& vault_file) {
  if (!vault_file.has_parent_path()) return Error{"安全存储目录不可用。"};
  const fs::path key_file = vault_file.parent_path() / kVaultKeyFileName;

  if (const Result<std::string> stored = read_file(key_file); stored.ok()) {
    const std::string& bytes = stored.value();
    if (bytes.size() == VaultKey{}.size()) return key_from_bytes(bytes);
    if (is_valid_utf8(bytes)) {
      if (auto key = parse_hex_key(bytes)) return *key;
    }
    return Error{std::string(kInvalidKeyText)};
  }

  const auto fresh = random_bytes<32>();
  if (!fresh.ok()) return Error{"无法初始化本机安全存储：" + fresh.error()};
  const Status created = create_file_exclusive(key_file, bytes_text(fresh.value()), 0600);
  if (created.ok()) return fresh.value();
  if (created.error() != os_error_text(EEXIST)) return Error{created.error()};

  // Another writer created the key meanwhile: theirs wins, ours is discarded.
  const Result<std::string> theirs = read_file(key_file);
  if (!theirs.ok()) return Error{theirs.error()};
  if (theirs.value().size() != VaultKey{}.size()) return Error{"安全存储密钥无效。"};
  return key_from_bytes(theirs.value());
}

std::optional<VaultKey> VaultKeySource::keychain_key() const {
  CommandRequest find;
  find.program = platform::kSecurityPath;
  find.args = {"find-generic-password",       "-s", keychain_.service, "-a",
               std::string(kKeychainAccount), "-w"};
  const Result<CommandOutput> found = keychain_.runner->run(find);
  if (!found.ok()) return std::nullopt;
  const ExitStatus& status = found.value().status;
  if (status.success()) {
    if (auto key = parse_hex_key(utf8_lossy(found.value().stdout_text))) return key;
    // A malformed item is replaced below.
  } else if (status.code != kKeychainItemNotFoundStatus) {
    // Locked keychain, denied prompt and the like: the item may hold the key of every existing
    // vault file, so it must never be overwritten here.
    return std::nullopt;
  }

  const auto fresh = random_bytes<32>();
  if (!fresh.ok()) return std::nullopt;
  CommandRequest add;
  add.program = platform::kSecurityPath;
  add.args = {"-i"};
  // The key goes on standard input, never on a command line other users could read.
  add.stdin_bytes = "add-generic-password -U -s " + keychain_.service + " -a " +
                    std::string(kKeychainAccount) + " -w " + hex_lower(fresh.value()) + "\n";
  const Result<CommandOutput> added = keychain_.runner->run(add);
  if (!added.ok() || !added.value().status.success()) return std::nullopt;
  return fresh.value();
}

Result<VaultKey> VaultKeySource::vault_key(const fs::path& vault_file) const {
  if (exists_any(vault_file.parent_path() / kVaultKeyFileName) || keychain_switched_off() ||
      keychain_.runner == nullptr) {
    return load_or_create_file_key(vault_file);
  }
  if (auto key = keychain_key()) return *key;
  // An unusable keychain moves the vault to "vault.key" for good.
  return load_or_create_file_key(vault_file);
}

const VaultKeySource& system_vault_keys() {
#ifdef __APPLE__
  static const VaultKeySource keys(KeychainAccess{&system_command_runner()});
#else
  static const VaultKeySource keys(KeychainAccess{nullptr});
#endif
  return keys;
}

Status encrypted_write(const fs::path& vault_file, std::string_view plaintext,
                       const VaultKeySource& keys) {
  const Result<VaultKey> key = keys.vault_key(vault_file);
  if (!key.ok()) return Error{key.error()};
  const auto nonce = random_bytes<kNonceSize>();
  if (!nonce.ok()) return Error{nonce.error()};
  const auto sealed = seal(key.value(), nonce.value(), plaintext);
  if (!sealed) return Error{"本机安全存储加密失败。"};

  std::string file(kMagic);
  file.append(reinterpret_cast<const char*>(nonce.value().data()), kNonceSize);
  file += *sealed;
  return write_file_atomic(vault_file, file, kPrivateFileMode);
}

std::optional<std::string> read_secret_from_dir(const fs::path& dir, std::string_view name,
                                                const VaultKeySource& keys) {
  const fs::path path = dir / name;
  // A missing vault file never creates a key.
  const Result<std::string> file = read_file(path);
  if (!file.ok()) return std::nullopt;
  const Result<VaultKey> key = keys.vault_key(path);
  if (!key.ok()) return std::nullopt;
  const std::string_view bytes = file.value();
  if (bytes.size() < kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  return open_sealed(key.value(), bytes.substr(kMagic.size(), kNonceSize),
                     bytes.substr(kHeaderSize));
}

std::optional<std::string> read_session_from_dir(const fs::path& dir, const VaultKeySource& keys) {
  auto token = read_secret_from_dir(dir, kSessionFileName, keys);
  if (!token || !is_valid_utf8(*token)) return std::nullopt;
  return token;
}

std::optional<Json> read_subscription_from_dir(const fs::path& dir, const VaultKeySource& keys) {
  const auto text = read_secret_from_dir(dir, kSubscriptionFileName, keys);
  if (!text) return std::nullopt;
  return parse_json(*text);
}

std::optional<std::string> get_session(const Result<fs::path>& data_dir,
                                       const VaultKeySource& keys) {
  if (!data_dir.ok()) return std::nullopt;
  return read_session_from_dir(data_dir.value(), keys);
}

Status set_session(const Result<fs::path>& data_dir, std::string_view token,
                   const VaultKeySource& keys) {
  if (token.empty() || token.size() > kMaxTokenBytes) return Error{"登录状态格式无效。"};
  if (!data_dir.ok()) return Error{data_dir.error()};
  return encrypted_write(data_dir.value() / kSessionFileName, token, keys);
}

Status clear_session(const Result<fs::path>& data_dir) {
  if (!data_dir.ok()) return Error{data_dir.error()};
  const fs::path path = data_dir.value() / kSessionFileName;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error{last_os_error_text()};
  return {};
}

}  // namespace mivra
