// Pure decisions of the tunnel helper: argument, frame, installation metadata,
// owner and digest files, and the lexical vetting of the configuration.
// Nothing here touches the file system, so each rule is tested with tables.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tun_helper {

enum class Command { kVerify, kRunStdin, kUnsupported };

// Exactly one argument, "--verify" or "--run-stdin".
Command parse_command(int argc, const char* const* argv);

inline constexpr uint32_t kMinConfigSize = 16;
inline constexpr uint32_t kMaxConfigSize = 524288;
inline constexpr off_t kMinCoreSize = 1048576;

// The frame header: an unsigned 32-bit big-endian length.
uint32_t frame_length(const unsigned char header[4]);
bool frame_length_valid(uint32_t length);

// A directory owned by root that neither group nor others may write.
bool is_root_dir(const struct stat& st);
// A regular file owned by root that neither group nor others may write.
bool is_root_file(const struct stat& st);
// A root file without set-user-ID or set-group-ID bits, at least 1 MiB large.
bool is_trusted_core(const struct stat& st);

// Whether "owner-uid" text names the real user id: the C library's unsigned
// base-10 conversion (leading white space allowed), at least one digit, not 0,
// only white space after the number.
bool owner_uid_allows(const char* text, uid_t real_uid);

// The first 64 characters of "sing-box.sha256" as a lower-case digest.
// Fails when fewer than 64 characters are present or one is not hexadecimal.
bool parse_expected_digest(const char* text, char digest[65]);

// 32 digest bytes as 64 lower-case hexadecimal characters and a NUL.
void digest_hex(const unsigned char digest[32], char hex[65]);

// Whether the text ends with the suffix, ignoring ASCII case (sing-box
// matches configuration keys without regard to case).
bool ends_with(const char* text, size_t length, const char* suffix);

// Lexical deny-list over the configuration's keys: 0 to accept, -1 to refuse.
int json_config_safe(const char* text, size_t length);

}  // namespace tun_helper
