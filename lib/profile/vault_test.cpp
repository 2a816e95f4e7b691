#include "profile/vault.h"

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "testing/scripted_command_runner.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

using ::mivra::testing::ScriptedCommandRunner;
using ::mivra::testing::TempDir;

constexpr const char* kNode = "/usr/bin/node";
constexpr const char* kInvalidKey = "安全存储密钥无效，请清除此应用数据后重新导入。";

// Node's own AES-256-GCM as the independent reader and writer of the file format.
constexpr const char* kNodeDecrypt = R"(
const fs = require('fs'), crypto = require('crypto');
const [keyPath, filePath] = process.argv.slice(1);
const key = fs.readFileSync(keyPath), b = fs.readFileSync(filePath);
if (b.subarray(0, 10).toString('latin1') !== 'MIVRA-AES1') throw new Error('magic');
const d = crypto.createDecipheriv('aes-256-gcm', key, b.subarray(10, 22));
d.setAuthTag(b.subarray(b.length - 16));
process.stdout.write(Buffer.concat([d.update(b.subarray(22, b.length - 16)), d.final()]).toString('hex'));
)";

// Writes "vault.key" in its upper-case hexadecimal form with a newline, then the named vault file.
constexpr const char* kNodeEncrypt = R"(
const fs = require('fs'), crypto = require('crypto'), path = require('path');
const [dir, name, plainHex] = process.argv.slice(1);
const key = crypto.randomBytes(32), iv = crypto.randomBytes(12);
fs.writeFileSync(path.join(dir, 'vault.key'), key.toString('hex').toUpperCase() + '\n', {mode: 0o600});
const e = crypto.createCipheriv('aes-256-gcm', key, iv);
const body = Buffer.concat([e.update(Buffer.from(plainHex, 'hex')), e.final()]);
fs.writeFileSync(path.join(dir, name), Buffer.concat([Buffer.from('MIVRA-AES1'), iv, body, e.getAuthTag()]));
)";

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::string run_node(const char* script, std::vector<std::string> args) {
  CommandRequest request;
  request.program = kNode;
  request.args = {"-e", script};
  request.args.insert(request.args.end(), args.begin(), args.end());
  const auto output = ProcessCommandRunner().run(request);
  EXPECT_TRUE(output.ok()) << output.error();
  if (!output.ok()) return {};
  EXPECT_TRUE(output.value().status.success()) << output.value().stderr_text;
  return output.value().stdout_text;
}

std::string read_bytes(const fs::path& path) {
  const auto bytes = read_file(path);
  EXPECT_TRUE(bytes.ok()) << path << ": " << bytes.error();
  return bytes.ok() ? bytes.value() : std::string();
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  ASSERT_TRUE(write_file(path, bytes).ok()) << path;
}

mode_t file_mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string binary_sample() {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
  return bytes;
}

// The environment switch is process state: every test starts without it and restores it.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv(kDisableKeychainVariable)) saved_ = value;
    ::unsetenv(kDisableKeychainVariable);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv(kDisableKeychainVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(kDisableKeychainVariable);
    }
  }

  fs::path dir() const { return temp_.path(); }
  fs::path session() const { return dir() / "session.bin"; }

  const VaultKeySource file_keys_{KeychainAccess{}};

 private:
  TempDir temp_;
  std::optional<std::string> saved_;
};

TEST_F(VaultTest, NodeDecryptsWhatWeWrite) {
  for (const std::string& plaintext :
       {std::string(), std::string("tok\xe4\xbd\xa0"), binary_sample()}) {
    ASSERT_TRUE(encrypted_write(session(), plaintext, file_keys_).ok());
    EXPECT_EQ(read_bytes(session()).size(), 10 + 12 + plaintext.size() + 16);
    EXPECT_EQ(run_node(kNodeDecrypt, {(dir() / "vault.key").string(), session().string()}),
              to_hex(plaintext));
  }
  EXPECT_EQ(read_bytes(dir() / "vault.key").size(), 32u);
  EXPECT_EQ(file_mode(dir() / "vault.key"), 0600u);
  // Sealed or not, what the vault holds is the user's alone.
  EXPECT_EQ(file_mode(session()), 0600u);
  EXPECT_FALSE(fs::exists(dir() / "session.tmp"));
  EXPECT_FALSE(fs::exists(dir() / "session.bin.tmp"));
}

TEST_F(VaultTest, FreshNoncePerWrite) {
  ASSERT_TRUE(encrypted_write(session(), "same", file_keys_).ok());
  const std::string first = read_bytes(session());
  ASSERT_TRUE(encrypted_write(session(), "same", file_keys_).ok());
  EXPECT_NE(first.substr(10, 12), read_bytes(session()).substr(10, 12));
}

TEST_F(VaultTest, WeReadWhatNodeWrites) {
  const std::string token = "eyJhbGciOi.\xe4\xbd\xa0\xe5\xa5\xbd";
  run_node(kNodeEncrypt, {dir().string(), "session.bin", to_hex(token)});
  EXPECT_EQ(read_session_from_dir(dir(), file_keys_), token);
  EXPECT_EQ(get_session(dir(), file_keys_), token);

  const std::string record = R"({"url":"https://sub.example.com/s","nodes":[{"id":"a"}]})";
  run_node(kNodeEncrypt, {dir().string(), "subscription.bin", to_hex(record)});
  EXPECT_EQ(read_subscription_from_dir(dir(), file_keys_), parse_json(record));
  // The node run above replaced the key, so the session no longer authenticates.
  EXPECT_EQ(read_session_from_dir(dir(), file_keys_), std::nullopt);
}

TEST_F(VaultTest, SystemKeysKeepTheKeyInTheFileWithoutAKeychain) {
#ifdef __APPLE__
  GTEST_SKIP() << "the system key source uses the real keychain here";
#endif
  ASSERT_TRUE(encrypted_write(session(), "token").ok());
  EXPECT_EQ(run_node(kNodeDecrypt, {(dir() / "vault.key").string(), session().string()}),
            to_hex("token"));
  EXPECT_EQ(read_session_from_dir(dir()), "token");
}

// One change to a valid vault file: flip one bit of a byte (negative offsets count from the end),
// keep only a prefix, or put another magic in front.
struct DamageCase {
  std::string name;
  std::optional<long> flip_at;
  std::optional<std::size_t> keep;
  std::string magic;

  std::string apply(std::string bytes) const {
    if (flip_at) {
      const long at = *flip_at >= 0 ? *flip_at : static_cast<long>(bytes.size()) + *flip_at;
      bytes.at(static_cast<std::size_t>(at)) ^= 0x01;
    }
    if (keep) bytes.resize(*keep);
    if (!magic.empty()) bytes.replace(0, magic.size(), magic);
    return bytes;
  }
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class VaultDamageTest : public VaultTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(VaultDamageTest, ReadsAsAbsentAndLeavesFilesAlone) {
  ASSERT_TRUE(encrypted_write(session(), "a-session-token", file_keys_).ok());
  ASSERT_EQ(read_session_from_dir(dir(), file_keys_), "a-session-token");
  const std::string damaged = GetParam().apply(read_bytes(session()));
  write_bytes(session(), damaged);
  const std::string key = read_bytes(dir() / "vault.key");

  EXPECT_EQ(read_secret_from_dir(dir(), "session.bin", file_keys_), std::nullopt);
  EXPECT_EQ(get_session(dir(), file_keys_), std::nullopt);
  EXPECT_EQ(read_bytes(session()), damaged);
  EXPECT_EQ(read_bytes(dir() / "vault.key"), key);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VaultDamageTest,
    ::testing::Values(DamageCase{"MagicByte", 0, {}, ""}, DamageCase{"NonceByte", 15, {}, ""},
                      DamageCase{"CiphertextByte", 22, {}, ""}, DamageCase{"TagByte", -1, {}, ""},
                      DamageCase{"Truncated21", {}, 21, ""}, DamageCase{"HeaderOnly22", {}, 22, ""},
                      DamageCase{"NoWholeTag37", {}, 37, ""}, DamageCase{"LastByteCut", {}, 52, ""},
                      DamageCase{"WrongMagic", {}, {}, "MIVRA-AES2"},
                      DamageCase{"Empty", {}, 0, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(VaultTest, FileUnderAnotherKeyReadsAsAbsent) {
  ASSERT_TRUE(encrypted_write(session(), "token", file_keys_).ok());
  write_bytes(dir() / "vault.key", std::string(32, 'k'));
  EXPECT_EQ(read_session_from_dir(dir(), file_keys_), std::nullopt);
}

TEST_F(VaultTest, MissingFileReadsAsAbsentWithoutMakingAKey) {
  EXPECT_EQ(read_session_from_dir(dir(), file_keys_), std::nullopt);
  EXPECT_FALSE(fs::exists(dir() / "vault.key"));
}

struct KeyFileCase {
  std::string name;
  std::string content;
  std::optional<std::string> key_hex;  // the key it yields, else kInvalidKey
};

void PrintTo(const KeyFileCase& c, std::ostream* os) { *os << c.name; }

const std::string kHex = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";

class KeyFileTest : public VaultTest, public ::testing::WithParamInterface<KeyFileCase> {};

TEST_P(KeyFileTest, ParsesStoredKey) {
  write_bytes(dir() / "vault.key", GetParam().content);
  const Result<VaultKey> key = load_or_create_file_key(session());
  const Status written = encrypted_write(session(), "token", file_keys_);
  if (GetParam().key_hex) {
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(to_hex(std::string(key.value().begin(), key.value().end())), *GetParam().key_hex);
    EXPECT_TRUE(written.ok());
    EXPECT_EQ(read_session_from_dir(dir(), file_keys_), "token");
  } else {
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), kInvalidKey);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), kInvalidKey);
    EXPECT_FALSE(fs::exists(session()));
    EXPECT_EQ(read_session_from_dir(dir(), file_keys_), std::nullopt);
  }
  EXPECT_EQ(read_bytes(dir() / "vault.key"), GetParam().content);  // never rewritten
}

std::string upper(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyFileTest,
    ::testing::Values(KeyFileCase{"RawBytes", std::string(32, '\x01'),
                                  to_hex(std::string(32, '\x01'))},
                      KeyFileCase{"HexWithNewline", kHex + "\n", kHex},
                      KeyFileCase{"UpperHexWithBlanks", " \t" + upper(kHex) + "\r\n", kHex},
                      KeyFileCase{"Hex63", kHex.substr(0, 63), std::nullopt},
                      KeyFileCase{"Hex65", kHex + "0", std::nullopt},
                      KeyFileCase{"NotHex", "zz" + kHex.substr(2), std::nullopt},
                      KeyFileCase{"ThirtyThreeBytes", std::string(33, '\x01'), std::nullopt},
                      KeyFileCase{"Empty", "", std::nullopt},
                      KeyFileCase{"InvalidUtf8", "\xff" + kHex, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(VaultTest, CreatesThePrivateKeyFileOnce) {
  const Result<VaultKey> first = load_or_create_file_key(session());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(file_mode(dir() / "vault.key"), 0600u);
  const std::string stored = read_bytes(dir() / "vault.key");
  EXPECT_EQ(stored, std::string(first.value().begin(), first.value().end()));
  const Result<VaultKey> second = load_or_create_file_key(session());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), first.value());
}

TEST_F(VaultTest, KeyFileErrors) {
  const auto no_parent = load_or_create_file_key("session.bin");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error(), "安全存储目录不可用。");

  // A dangling link: unreadable, yet exclusive creation finds the name taken; the re-read fails.
  fs::create_symlink(dir() / "nowhere", dir() / "vault.key");
  const auto dangling = load_or_create_file_key(session());
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error(), "No such file or directory (os error 2)");
  const Status written = encrypted_write(session(), "token", file_keys_);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "No such file or directory (os error 2)");
}

// --- The keychain, through recorded answers of the security tool ---

const char kNotFoundText[] =
    "security: SecKeychainSearchCopyNext: The specified item could not be found in the "
    "keychain.\n";

struct KeychainScript {
  Result<CommandOutput> find =
      ScriptedCommandRunner::exited(kKeychainItemNotFoundStatus, "", kNotFoundText);
  Result<CommandOutput> add = ScriptedCommandRunner::exited(0);
};

class KeychainTest : public VaultTest {
 protected:
  void script(KeychainScript answers) {
    runner_.set_handler([answers](const CommandRequest& request) {
      return request.args.size() == 1 && request.args[0] == "-i" ? answers.add : answers.find;
    });
  }

  std::vector<CommandRequest> calls() const { return runner_.calls(); }

  // The key a scripted add stored, from the line on its standard input.
  std::string stored_hex(const CommandRequest& add) const {
    static const std::regex kLine(
        "add-generic-password -U -s com\\.tremvik\\.qira\\.accelerator -a vault-key -w "
        "([0-9a-f]{64})\n");
    std::smatch match;
    const std::string input = add.stdin_bytes.value_or("");
    EXPECT_TRUE(std::regex_match(input, match, kLine)) << input;
    return match.size() == 2 ? match[1].str() : std::string();
  }

  // Whether the vault file decrypts to `plaintext` under the given hexadecimal key.
  bool decrypts_under(const std::string& key_hex, const std::string& plaintext) const {
    TempDir other;
    write_bytes(other.path() / "vault.key", key_hex);
    fs::copy_file(session(), other.path() / "session.bin");
    return read_session_from_dir(other.path(), file_keys_) == plaintext;
  }

  ScriptedCommandRunner runner_;
  const VaultKeySource keys_{KeychainAccess{&runner_}};
};

void expect_find_call(const CommandRequest& call) {
  EXPECT_EQ(call.program, "/usr/bin/security");
  EXPECT_EQ(call.args,
            (std::vector<std::string>{"find-generic-password", "-s", "com.tremvik.qira.accelerator",
                                      "-a", "vault-key", "-w"}));
  EXPECT_FALSE(call.stdin_bytes.has_value());
}

TEST_F(KeychainTest, SwitchedOffNeverRunsTheTool) {
  ::setenv(kDisableKeychainVariable, "1", 1);
  script({});
  ASSERT_TRUE(encrypted_write(session(), "token", keys_).ok());
  EXPECT_EQ(read_session_from_dir(dir(), keys_), "token");
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(read_bytes(dir() / "vault.key").size(), 32u);
}

TEST_F(KeychainTest, OnlyExactlyOneSwitchesItOff) {
  for (const char* value : {"true", "01", "yes"}) {
    ::setenv(kDisableKeychainVariable, value, 1);
    script({.find = ScriptedCommandRunner::exited(0, kHex + "\n")});
    const std::size_t before = calls().size();
    ASSERT_TRUE(encrypted_write(session(), "token", keys_).ok());
    EXPECT_EQ(calls().size(), before + 1) << value;
  }
  EXPECT_FALSE(fs::exists(dir() / "vault.key"));
}

TEST_F(KeychainTest, KeyFileWinsOverTheKeychain) {
  write_bytes(dir() / "vault.key", kHex);
  script({});
  ASSERT_TRUE(encrypted_write(session(), "token", keys_).ok());
  EXPECT_EQ(read_session_from_dir(dir(), keys_), "token");
  EXPECT_TRUE(calls().empty());
}

TEST_F(KeychainTest, StoredKeyIsUsed) {
  script({.find = ScriptedCommandRunner::exited(0, upper(kHex) + "\n")});
  ASSERT_TRUE(encrypted_write(session(), "token", keys_).ok());
  ASSERT_EQ(calls().size(), 1u);
  expect_find_call(calls()[0]);
  EXPECT_TRUE(decrypts_under(kHex, "token"));
  EXPECT_EQ(read_session_from_dir(dir(), keys_), "token");
  EXPECT_EQ(calls().size(), 2u);  // the read looked the key up again
  EXPECT_FALSE(fs::exists(dir() / "vault.key"));
}

TEST_F(KeychainTest, AbsentItemGetsANewKeyOnStandardInput) {
  script({});
  ASSERT_TRUE(encrypted_write(session(), "token", keys_).ok());
  const auto recorded = calls();
  ASSERT_EQ(recorded.size(), 2u);
  expect_find_call(recorded[0]);
  EXPECT_EQ(recorded[1].program, "/usr/bin/security");
  EXPECT_EQ(recorded[1].args, std::vector<std::string>{"-i"});
  const std::string hex = stored_hex(recorded[1]);
  for (const auto& call : recorded) {
    for (const auto& arg : call.args) EXPECT_EQ(arg.find(hex), std::string::npos) << arg;
  }
  EXPECT_TRUE(decrypts_under(hex, "token"));
  EXPECT_FALSE(fs::exists(dir() / "vault.key"));
}

TEST_F(KeychainTest, MalformedItemIsReplaced) {
  script({.find = ScriptedCommandRunner::exited(0, kHex.substr(1) + "\n")});
  ASSERT_TRUE(encrypted_write(session(), "token", keys_).ok());
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_TRUE(decrypts_under(stored_hex(calls()[1]), "token"));
}

TEST_F(KeychainTest, OtherFailuresLeaveTheItemAlone) {
  // Recorded exit statuses of the tool: user interaction not allowed (locked keychain),
  // authorisation failed, user cancelled the prompt, and a generic failure; then a killed tool
  // and a tool that cannot start.
  std::vector<Result<CommandOutput>> answers = {
      ScriptedCommandRunner::exited(
          36, "", "security: SecKeychainSearchCopyNext: User interaction is not allowed.\n"),
      ScriptedCommandRunner::exited(51, "",
                                    "security: SecKeychainSearchCopyNext: "
                                    "The user name or passphrase you entered is not "
                                    "correct.\n"),
      ScriptedCommandRunner::exited(128, "", ""),
      ScriptedCommandRunner::exited(1, "", ""),
      Error{"No such file or directory (os error 2)"},
  };
  CommandOutput killed;
  killed.status.signal = 9;
  answers.push_back(killed);

  for (const auto& answer : answers) {
    TempDir other;
    ScriptedCommandRunner runner;
    runner.set_handler([&](const CommandRequest&) { return answer; });
    const VaultKeySource keys{KeychainAccess{&runner}};
    const fs::path file = other.path() / "session.bin";
    ASSERT_TRUE(encrypted_write(file, "token", keys).ok());
    ASSERT_EQ(runner.calls().size(), 1u);
    expect_find_call(runner.calls()[0]);
    // The key moved to the file for good: later operations never ask the keychain again.
    EXPECT_EQ(read_bytes(other.path() / "vault.key").size(), 32u);
    EXPECT_EQ(read_session_from_dir(other.path(), keys), "token");
    EXPECT_EQ(runner.calls().size(), 1u);
  }
}

TEST_F(KeychainTest, FailedStoreFallsBackToTheKeyFile) {
  script({.add = ScriptedCommandRunner::exited(1, "", "security: add failed\n")});
  ASSERT_TRUE(encrypted_write(session(), "token", keys_).ok());
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(read_bytes(dir() / "vault.key").size(), 32u);
  EXPECT_EQ(read_session_from_dir(dir(), keys_), "token");
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(KeychainTest, MissingVaultFileNeverTouchesTheKeychain) {
  script({});
  EXPECT_EQ(read_session_from_dir(dir(), keys_), std::nullopt);
  EXPECT_TRUE(calls().empty());
}

// --- Session commands ---

TEST_F(VaultTest, SessionTokenLengths) {
  EXPECT_TRUE(set_session(dir(), std::string(8192, 't'), file_keys_).ok());
  EXPECT_EQ(get_session(dir(), file_keys_), std::string(8192, 't'));
  for (const std::string& bad : {std::string(), std::string(8193, 't')}) {
    const Status refused = set_session(dir(), bad, file_keys_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "登录状态格式无效。");
  }
  EXPECT_EQ(get_session(dir(), file_keys_), std::string(8192, 't'));
  EXPECT_FALSE(fs::exists(dir() / "session.tmp"));
}

TEST_F(VaultTest, SessionCommandsPassTheDirectoryErrorOn) {
  const Result<fs::path> unavailable = Error{"no data directory"};
  EXPECT_EQ(get_session(unavailable, file_keys_), std::nullopt);
  const Status set = set_session(unavailable, "token", file_keys_);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "no data directory");
  const Status bad_token = set_session(unavailable, "", file_keys_);
  ASSERT_FALSE(bad_token.ok());
  EXPECT_EQ(bad_token.error(), "登录状态格式无效。");
  const Status cleared = clear_session(unavailable);
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error(), "no data directory");
}

TEST_F(VaultTest, ClearSession) {
  EXPECT_TRUE(clear_session(dir()).ok());
  ASSERT_TRUE(set_session(dir(), "token", file_keys_).ok());
  EXPECT_TRUE(clear_session(dir()).ok());
  EXPECT_EQ(get_session(dir(), file_keys_), std::nullopt);
  EXPECT_TRUE(clear_session(dir()).ok());
  EXPECT_TRUE(fs::exists(dir() / "vault.key"));
}

TEST_F(VaultTest, NonUtf8SessionIsNoSession) {
  ASSERT_TRUE(encrypted_write(session(), "tok\xff", file_keys_).ok());
  EXPECT_EQ(read_secret_from_dir(dir(), "session.bin", file_keys_), "tok\xff");
  EXPECT_EQ(get_session(dir(), file_keys_), std::nullopt);
}

TEST_F(VaultTest, NonJsonSubscriptionIsNoSubscription) {
  ASSERT_TRUE(encrypted_write(dir() / "subscription.bin", "{not json", file_keys_).ok());
  EXPECT_EQ(read_subscription_from_dir(dir(), file_keys_), std::nullopt);
  ASSERT_TRUE(encrypted_write(dir() / "subscription.bin", R"({"nodes":[]})", file_keys_).ok());
  EXPECT_EQ(read_subscription_from_dir(dir(), file_keys_), parse_json(R"({"nodes":[]})"));
}

// A temporary file left behind would take the disk space a later write needs.
TEST_F(VaultTest, FailedRenameRemovesTheTemporaryFile) {
  fs::create_directories(session() / "occupied");
  const Status written = encrypted_write(session(), "token", file_keys_);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(dir() / "session.tmp"));
}

}  // namespace
}  // namespace mivra
