#include "helper_rules.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tun_helper {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(const char* text, size_t length, const char* word) {
  if (std::strlen(word) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (ascii_lower(text[i]) != word[i]) return false;
  }
  return true;
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Keys that would let a configuration write or serve files as root, open
// control APIs, or fetch certificates.
constexpr const char* kForbiddenKeys[] = {
    "ech", "acme", "pprof", "output", "clash_api", "v2ray_api", "cache_file", "external_ui",
};

bool key_allowed(const char* key, size_t length, bool escaped) {
  // An escape could spell any name, so escaped keys are refused outright.
  if (escaped || length == 0 || length > 128) return false;
  // sing-box's decoder folds some non-ASCII letters onto ASCII ones (the
  // Kelvin sign onto "k", the long s onto "s"), so only ASCII keys can be vetted.
  for (size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(key[i]) >= 0x80) return false;
  }
  for (const char* forbidden : kForbiddenKeys) {
    if (equals_ignoring_case(key, length, forbidden)) return false;
  }
  return !ends_with(key, length, "_path") && !ends_with(key, length, "_directory");
}

}  // namespace

Command parse_command(int argc, const char* const* argv) {
  if (argc != 2) return Command::kUnsupported;
  if (std::strcmp(argv[1], "--verify") == 0) return Command::kVerify;
  if (std::strcmp(argv[1], "--run-stdin") == 0) return Command::kRunStdin;
  return Command::kUnsupported;
}

uint32_t frame_length(const unsigned char header[4]) {
  return (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
         uint32_t{header[3]};
}

bool frame_length_valid(uint32_t length) {
  return length >= kMinConfigSize && length <= kMaxConfigSize;
}

bool input_ends_with_its_writer(const InputDescription& input, const struct stat* output,
                                const struct stat* error) {
  // Whether a descriptor is the input itself: each socket is an inode of its
  // own, and both sides of a pipe are one inode.
  const auto same_inode = [&input](const struct stat* other) {
    return other != nullptr && (other->st_mode & S_IFMT) == (input.st.st_mode & S_IFMT) &&
           other->st_dev == input.st.st_dev && other->st_ino == input.st.st_ino;
  };
  // The input socket itself holds no more than the helper's reading of it releases.
  const auto holds_nothing_else = [&](const struct stat* descriptor) {
    return descriptor == nullptr || S_ISREG(descriptor->st_mode) || S_ISFIFO(descriptor->st_mode) ||
           S_ISCHR(descriptor->st_mode) ||
           (S_ISSOCK(descriptor->st_mode) && same_inode(descriptor));
  };
  if (!holds_nothing_else(output) || !holds_nothing_else(error)) return false;
  if (S_ISSOCK(input.st.st_mode)) {
    return input.socket_type == SOCK_STREAM && input.peer_family == AF_UNIX;
  }
  return S_ISFIFO(input.st.st_mode) && (input.status_flags & O_ACCMODE) == O_RDONLY &&
         !same_inode(output) && !same_inode(error);
}

bool is_root_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool is_root_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool is_trusted_core(const struct stat& st) {
  return is_root_file(st) && (st.st_mode & (S_ISUID | S_ISGID)) == 0 && st.st_size >= kMinCoreSize;
}

bool owner_uid_allows(const char* text, uid_t real_uid) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || errno == ERANGE || value == 0) return false;
  for (; *end != '\0'; ++end) {
    if (!std::isspace(static_cast<unsigned char>(*end))) return false;
  }
  return value == static_cast<unsigned long>(real_uid);
}

bool parse_expected_digest(const char* text, char digest[65]) {
  for (int i = 0; i < 64; ++i) {
    if (!is_hex_digit(text[i])) return false;  // also stops at the terminating NUL
    digest[i] = ascii_lower(text[i]);
  }
  digest[64] = '\0';
  return true;
}

void digest_hex(const unsigned char digest[32], char hex[65]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  hex[64] = '\0';
}

bool ends_with(const char* text, size_t length, const char* suffix) {
  const size_t suffix_length = std::strlen(suffix);
  return length >= suffix_length &&
         equals_ignoring_case(text + length - suffix_length, suffix_length, suffix);
}

int json_config_safe(const char* text, size_t length) {
  if (std::memchr(text, '\0', length) != nullptr) return -1;
  size_t i = 0;
  while (i < length) {
    // sing-box strips //, /* */ and # comments before decoding; a comment
    // could hide a key from this scan, so neither may start outside a string.
    if (text[i] == '/' || text[i] == '#') return -1;
    if (text[i] != '"') {
      ++i;
      continue;
    }
    const size_t start = i + 1;
    size_t end = start;
    bool escaped = false;
    while (end < length && text[end] != '"') {
      if (text[end] == '\\') {
        escaped = true;
        end += 2;
      } else {
        ++end;
      }
    }
    if (end >= length) return -1;  // unterminated string
    size_t next = end + 1;
    while (next < length && is_json_space(text[next])) ++next;
    if (next < length && text[next] == ':' && !key_allowed(text + start, end - start, escaped)) {
      return -1;
    }
    i = end + 1;
  }
  return 0;
}

}  // namespace tun_helper
