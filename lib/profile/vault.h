#pragma once
// The encrypted vault: the session token ("session.bin") and the imported subscription
// ("subscription.bin") on disk, each file "MIVRA-AES1" + 12-byte nonce + AES-256-GCM ciphertext
// with its 16-byte tag. The 32-byte key lives in the macOS keychain or in "vault.key" beside the
// vault files; it is looked up again for every read and write, never cached.
//
// Reads never fail loudly: any problem makes a vault file count as absent. Writes replace their
// file by rename, so a reader sees the old or the new complete file. No lock, no state: any thread
// may call in, and the keychain tool runs on the calling thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"
#include "profile/paths.h"

namespace mivra {

namespace fs = std::filesystem;

using VaultKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kSessionFileName = "session.bin";
inline constexpr std::string_view kSubscriptionFileName = "subscription.bin";
inline constexpr std::string_view kVaultKeyFileName = "vault.key";
// "1" keeps the key in "vault.key" instead of the keychain.
inline constexpr const char* kDisableKeychainVariable = "QIRA_DISABLE_KEYCHAIN";

// The keychain item that holds the key as 64 lowercase hexadecimal characters. The service name
// must never change between versions, or existing vault files become unreadable.
inline constexpr std::string_view kKeychainService = kReverseDnsName;
inline constexpr std::string_view kKeychainAccount = "vault-key";
// The exit status of the security tool when the item does not exist (errSecItemNotFound).
inline constexpr int kKeychainItemNotFoundStatus = 44;

// Where the vault may keep its key besides "vault.key".
struct KeychainAccess {
  CommandRunner* runner = nullptr;  // runs "/usr/bin/security"; null: no keychain here
  std::string service{kKeychainService};
};

// Chooses (and on first use creates) the vault key of a directory.
class VaultKeySource {
 public:
  explicit VaultKeySource(KeychainAccess keychain) : keychain_(std::move(keychain)) {}

  // "vault.key" when it exists or the keychain is switched off; otherwise the keychain item,
  // created when absent or malformed; a keychain that cannot be used (any other failure) falls
  // back to "vault.key" and leaves the item alone.
  Result<VaultKey> vault_key(const fs::path& vault_file) const;

 private:
  std::optional<VaultKey> keychain_key() const;
  KeychainAccess keychain_;
};

// The process-wide key source: the macOS keychain through the system runner on macOS; on other
// systems there is no keychain, so the key always lives in "vault.key".
const VaultKeySource& system_vault_keys();

// The "vault.key" beside the vault file, created (0600, exclusive, flushed) when missing.
Result<VaultKey> load_or_create_file_key(const fs::path& vault_file);
// Exactly 64 hexadecimal digits of either case, white space around them allowed.
std::optional<VaultKey> parse_hex_key(std::string_view text);

// Encrypts the plaintext under a fresh nonce and replaces the vault file atomically through its
// ".tmp"-extension sibling (removed again when the write fails).
Status encrypted_write(const fs::path& vault_file, std::string_view plaintext,
                       const VaultKeySource& keys = system_vault_keys());
// The decrypted content of `dir`/`name`, or nothing on any failure.
std::optional<std::string> read_secret_from_dir(const fs::path& dir, std::string_view name,
                                                const VaultKeySource& keys = system_vault_keys());
// The session token when it decrypts to valid UTF-8.
std::optional<std::string> read_session_from_dir(const fs::path& dir,
                                                 const VaultKeySource& keys = system_vault_keys());
// The stored subscription record when it decrypts to valid JSON.
std::optional<Json> read_subscription_from_dir(const fs::path& dir,
                                               const VaultKeySource& keys = system_vault_keys());

// Bodies of the page's session commands. `data_dir` is the app data directory as resolved by
// `app_data` (its error is passed on unchanged where the command reports one).
// The stored token, or nothing (also when the data directory is unavailable).
std::optional<std::string> get_session(const Result<fs::path>& data_dir,
                                       const VaultKeySource& keys = system_vault_keys());
// Stores a token of 1..8192 bytes.
Status set_session(const Result<fs::path>& data_dir, std::string_view token,
                   const VaultKeySource& keys = system_vault_keys());
// Deletes "session.bin"; a missing file is success. The key stays.
Status clear_session(const Result<fs::path>& data_dir);

}  // namespace mivra
