#include "helper_rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace tun_helper {
namespace {

TEST(ParseCommand, AcceptsExactlyOneKnownArgument) {
  struct Case {
    std::vector<const char*> args;
    Command expected;
  };
  const std::vector<Case> cases = {
      {{"--verify"}, Command::kVerify},
      {{"--run-stdin"}, Command::kRunStdin},
      {{}, Command::kUnsupported},
      {{"--verify", "--verify"}, Command::kUnsupported},
      {{"--run"}, Command::kUnsupported},
      {{"--VERIFY"}, Command::kUnsupported},
      {{"--run-stdin "}, Command::kUnsupported},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"mivra-tun-helper"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(nullptr);
    SCOPED_TRACE(testing::Message() << "argc " << argv.size() - 1);
    EXPECT_EQ(parse_command(static_cast<int>(argv.size() - 1), argv.data()), c.expected);
  }
}

TEST(Frame, LengthIsBigEndianAndBounded) {
  struct Case {
    unsigned char header[4];
    uint32_t length;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 15}, 15, false},
      {{0, 0, 0, 16}, 16, true},
      {{0, 0, 1, 0}, 256, true},
      {{0, 8, 0, 1}, 524289, true},
      {{0, 0x2d, 0xc6, 0xc0}, 3000000, true},
      {{4, 0, 0, 0}, 67108864, true},
      {{4, 0, 0, 1}, 67108865, false},
      {{0, 0, 0, 0}, 0, false},
      {{0xff, 0xff, 0xff, 0xff}, 0xffffffffu, false},
      {{0x10, 0, 0, 0x10}, 0x10000010u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(frame_length(c.header), c.length);
    EXPECT_EQ(frame_length_valid(c.length), c.valid);
  }
}

TEST(StandardInput, OnlyAnInputThatEndsWithItsWriterIsAccepted) {
  // Descriptors as fstat describes them; both sides of a pipe share an inode, each side of a
  // socket pair has its own.
  auto described = [](mode_t type, ino_t inode) {
    struct stat st = {};
    st.st_mode = type | 0600;
    st.st_dev = 12;
    st.st_ino = inode;
    return st;
  };
  auto input = [](struct stat st, int flags, int socket_type = 0, int peer_family = AF_UNSPEC) {
    InputDescription description;
    description.st = st;
    description.status_flags = flags;
    description.socket_type = socket_type;
    description.peer_family = peer_family;
    return description;
  };
  const struct stat pipe = described(S_IFIFO, 100);
  const struct stat other_pipe = described(S_IFIFO, 101);
  const struct stat socket = described(S_IFSOCK, 100);
  const struct stat peer_socket = described(S_IFSOCK, 101);
  const struct stat log_file = described(S_IFREG, 100);
  const struct stat terminal = described(S_IFCHR, 5);
  // An event counter, a timer or an I/O ring: no file type at all.
  const struct stat anonymous = described(0, 9);
  const struct stat* log = &log_file;
  const struct stat* closed = nullptr;
  const InputDescription pipe_reader = input(pipe, O_RDONLY);
  const InputDescription local_stream = input(socket, O_RDWR, SOCK_STREAM, AF_UNIX);
  struct Case {
    const char* name;
    InputDescription input;
    const struct stat* output;
    const struct stat* error;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"pipe read end", pipe_reader, log, log, true},
      {"pipe read end, non-blocking", input(pipe, O_RDONLY | O_NONBLOCK), log, log, true},
      {"pipe read end, output another pipe", pipe_reader, &other_pipe, &other_pipe, true},
      {"pipe read end, output closed", pipe_reader, closed, closed, true},
      {"pipe read end, output a terminal", pipe_reader, &terminal, &terminal, true},
      {"local stream socket", local_stream, log, log, true},
      {"local stream socket, output the same socket", local_stream, &socket, log, true},
      {"local stream socket, output closed", local_stream, closed, closed, true},
      {"pipe open for reading and writing", input(pipe, O_RDWR), log, log, false},
      {"pipe write end", input(pipe, O_WRONLY), log, log, false},
      {"pipe whose write end is the output", pipe_reader, &pipe, log, false},
      {"pipe whose write end is the error output", pipe_reader, log, &pipe, false},
      // A socket can hold the input's other side as a descriptor waiting in its queue.
      {"pipe read end, output a socket", pipe_reader, &socket, log, false},
      {"pipe read end, error output a socket", pipe_reader, log, &socket, false},
      {"pipe read end, output an anonymous descriptor", pipe_reader, &anonymous, log, false},
      {"local stream socket whose peer is the output", local_stream, &peer_socket, log, false},
      {"local stream socket whose peer is the error output", local_stream, log, &peer_socket,
       false},
      {"local stream socket without a peer", input(socket, O_RDWR, SOCK_STREAM, AF_UNSPEC), log,
       log, false},
      {"local datagram socket", input(socket, O_RDWR, SOCK_DGRAM, AF_UNIX), log, log, false},
      {"local packet socket", input(socket, O_RDWR, SOCK_SEQPACKET, AF_UNIX), log, log, false},
      {"TCP connection", input(socket, O_RDWR, SOCK_STREAM, AF_INET), log, log, false},
      {"TCP connection over IPv6", input(socket, O_RDWR, SOCK_STREAM, AF_INET6), log, log, false},
      {"UDP socket", input(socket, O_RDWR, SOCK_DGRAM, AF_INET), log, log, false},
      {"terminal or null device", input(terminal, O_RDWR), log, log, false},
      {"terminal read-only", input(terminal, O_RDONLY), log, log, false},
      {"regular file", input(described(S_IFREG, 7), O_RDONLY), log, log, false},
      {"directory", input(described(S_IFDIR, 7), O_RDONLY), log, log, false},
      {"block device", input(described(S_IFBLK, 7), O_RDONLY), log, log, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(input_ends_with_its_writer(c.input, c.output, c.error), c.accepted);
  }
}

TEST(InstallationMetadata, RootDirectoryFileAndCoreRules) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;
    off_t size;
    bool root_dir;
    bool root_file;
    bool trusted_core;
  };
  const std::vector<Case> cases = {
      {"dir 0755", S_IFDIR | 0755, 0, 4096, true, false, false},
      {"dir 0700", S_IFDIR | 0700, 0, 4096, true, false, false},
      {"dir group-writable", S_IFDIR | 0775, 0, 4096, false, false, false},
      {"dir other-writable", S_IFDIR | 0757, 0, 4096, false, false, false},
      {"dir sticky 1777", S_IFDIR | 01777, 0, 4096, false, false, false},
      {"dir of a user", S_IFDIR | 0755, 501, 4096, false, false, false},
      {"symlink", S_IFLNK | 0777, 0, 10, false, false, false},
      {"core 0755 at 1 MiB", S_IFREG | 0755, 0, 1048576, false, true, true},
      {"core one byte short", S_IFREG | 0755, 0, 1048575, false, true, false},
      {"core set-uid", S_IFREG | 04755, 0, 2000000, false, true, false},
      {"core set-gid", S_IFREG | 02755, 0, 2000000, false, true, false},
      {"core group-writable", S_IFREG | 0775, 0, 2000000, false, false, false},
      {"core other-writable", S_IFREG | 0757, 0, 2000000, false, false, false},
      {"core of a user", S_IFREG | 0755, 501, 2000000, false, false, false},
      {"small file 0600", S_IFREG | 0600, 0, 6, false, true, false},
      {"fifo", S_IFIFO | 0600, 0, 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.uid;
    st.st_size = c.size;
    EXPECT_EQ(is_root_dir(st), c.root_dir);
    EXPECT_EQ(is_root_file(st), c.root_file);
    EXPECT_EQ(is_trusted_core(st), c.trusted_core);
  }
}

TEST(OwnerUid, DecimalTextMustNameTheCaller) {
  struct Case {
    const char* text;
    uid_t caller;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"501", 501, true},    {"501\n", 501, true},  {"  \t501 \r\n", 501, true},
      {"\n501", 501, true},  {"0501", 501, true},   {"4294967294", 4294967294u, true},
      {"501a", 501, false},  {"501 7", 501, false}, {"502", 501, false},
      {"50", 501, false},    {"0", 0, false},       {"0\n", 0, false},
      {"", 501, false},      {"\n", 501, false},    {"abc", 501, false},
      {"0x1f5", 501, false}, {"-501", 501, false},  {"99999999999999999999999", 501, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" caller " << c.caller);
    EXPECT_EQ(owner_uid_allows(c.text, c.caller), c.allowed);
  }
}

TEST(ExpectedDigest, First64HexCharactersLowerCased) {
  const std::string lower(64, 'a');
  const std::string mixed = "0123456789ABCDEFabcdef0123456789ABCDEFabcdef0123456789abcdefABCD";
  struct Case {
    std::string text;
    bool ok;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {lower, true, lower},
      {lower + "\n", true, lower},
      {mixed + "\n", true, "0123456789abcdefabcdef0123456789abcdefabcdef0123456789abcdefabcd"},
      {lower + "  anything after the digest", true, lower},
      {lower.substr(0, 63), false, ""},
      {lower.substr(0, 63) + "\n", false, ""},
      {lower.substr(0, 63) + "g", false, ""},
      {" " + lower, false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char digest[65] = {};
    ASSERT_EQ(parse_expected_digest(c.text.c_str(), digest), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(digest), c.digest);
    }
  }
}

TEST(DigestHex, LowerCaseTwoDigitsPerByte) {
  unsigned char digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(i * 8 + 7);
  char hex[65];
  digest_hex(digest, hex);
  EXPECT_STREQ(hex, "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

TEST(EndsWith, IgnoresAsciiCaseOnly) {
  struct Case {
    std::string text;
    const char* suffix;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"log_path", "_path", true},
      {"_path", "_path", true},
      {"LOG_PATH", "_path", true},
      {"log_Path", "_path", true},
      {"path", "_path", false},
      {"log_paths", "_path", false},
      {"", "_path", false},
      {"x_directory", "_directory", true},
      {"x_DIRECTORY", "_directory", true},
      {"x_p\xC3\xA1th", "_path", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ends_with(c.text.data(), c.text.size(), c.suffix), c.expected);
  }
}

struct VettingCase {
  const char* name;
  std::string json;
  bool accepted;
};

std::vector<VettingCase> vetting_cases() {
  const std::string key128(128, 'k');
  const std::string key129(129, 'k');
  return {
      {"ordinary config",
       R"({"log":{"level":"info"},"inbounds":[{"type":"tun","tag":"tun-in"}],"route":{"final":"proxy"}})",
       true},
      {"value ending in _path", R"({"tag":"a_path"})", true},
      {"value ech", R"({"tag":"ech"})", true},
      {"value cache_file", R"({"tag":"cache_file","server":"x"})", true},
      {"key path", R"({"transport":{"type":"ws","path":"/ws"}})", true},
      {"slash and hash inside strings", R"({"url":"https://a.example/b#c","x":"//#/*"})", true},
      {"escaped quote in a value", R"({"tag":"say \"cache_file\": hi"})", true},
      {"backslash-escaped value", R"({"tag":"a\\b"})", true},
      {"128-byte key", "{\"" + key128 + "\":1}", true},
      {"white space before colon", "{\"tag\" \t\r\n: 1}", true},
      {"non-ASCII value", "{\"tag\":\"\xE8\x8A\x82\xE7\x82\xB9\"}", true},
      {"no strings at all", "[1,2,3,true,null]", true},
      {"empty text", "", true},

      {"cache_file in experimental", R"({"experimental":{"cache_file":{"enabled":true}}})", false},
      {"Cache_File", R"({"experimental":{"Cache_File":{"enabled":true}}})", false},
      {"OUTPUT", R"({"log":{"OUTPUT":"/etc/passwd"}})", false},
      {"output", R"({"log":{"output":"x"}})", false},
      {"ech", R"({"tls":{"ech":{"enabled":true}}})", false},
      {"ECH", R"({"tls":{"ECH":{"enabled":true}}})", false},
      {"acme", R"({"tls":{"acme":{}}})", false},
      {"pprof", R"({"pprof":1})", false},
      {"clash_api", R"({"experimental":{"clash_api":{}}})", false},
      {"Clash_Api", R"({"experimental":{"Clash_Api":{}}})", false},
      {"v2ray_api", R"({"experimental":{"v2ray_api":{}}})", false},
      {"external_ui", R"({"external_ui":"ui"})", false},
      {"key ending in _path", R"({"tls":{"certificate_path":"/etc/shadow"}})", false},
      {"key ending in _PATH", R"({"tls":{"Certificate_PATH":"x"}})", false},
      {"key _path alone", R"({"_path":"x"})", false},
      {"key ending in _directory", R"({"x":{"data_directory":"/"}})", false},
      {"key _directory alone", R"({"_directory":"x"})", false},
      {"key ending in _Directory", R"({"x":{"Data_Directory":"/"}})", false},
      {"escaped key", R"({"\u0063ache_file":{}})", false},
      {"harmless escaped key", R"({"a\"b":1})", false},
      {"empty key", R"({"":1})", false},
      {"129-byte key", "{\"" + key129 + "\":1}", false},
      {"unterminated string", R"({"log":{"level":"info})", false},
      {"quote as last byte", "{\"a\":1,\"", false},
      {"backslash before end", "{\"a\\", false},
      {"NUL in a value", std::string("{\"tag\":\"a\0b\"}", 12), false},
      {"NUL outside strings", std::string("{\"tag\":1}\0", 10), false},
      {"key hidden in a block comment", R"({"a":1,/*"x":*/"cache_file":{}})", false},
      {"block comment around a key", R"({"a":1 /*,"cache_file":{}*/})", false},
      {"line comment", "{\"a\":1 // \"output\":\"x\"\n}", false},
      {"hash comment", "{\"a\":1 # \"output\":\"x\"\n}", false},
      {"slash outside strings", R"({"a":1/2})", false},
      {"long s folding onto clash_api", "{\"cla\xC5\xBFh_api\":{}}", false},
      {"Kelvin sign key", "{\"\xE2\x84\xAA\":1}", false},
      {"non-ASCII key", "{\"\xE8\x8A\x82\xE7\x82\xB9\":1}", false},
  };
}

TEST(JsonConfigSafe, RefusesForbiddenKeysInAnyFormAndAcceptsValues) {
  for (const VettingCase& c : vetting_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_config_safe(c.json.data(), c.json.size()), c.accepted ? 0 : -1);
  }
}

}  // namespace
}  // namespace tun_helper
