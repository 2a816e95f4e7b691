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
// The largest configuration the client can send, with room to spare. Its big
// parts are lists read from downloads, each bounded by its download limit:
//   the China route list (at most 52,428,800 bytes): every line "0.0.0.0/0"
//     and its line feed, 10 bytes, becomes 12 in the JSON list, 62,914,560 bytes;
//   the ad-block hosts list (at most 2,000,000 bytes): the 349,316 shortest
//     distinct host names it can hold become a 2,698,624-byte JSON list;
//   the ad-block allowlist: 500 names of at most 253 bytes, 128,000 bytes.
// That is 65,741,184 bytes; the rest (a node's outbounds, the DNS servers,
// the inbounds, the fixed rules and the shipped domestic list) is a few
// kilobytes for any real node and has the remaining 1.3 MB of 64 MiB.
inline constexpr uint32_t kMaxConfigSize = 64u << 20;
// The most JSON values (list elements, member values, containers) the
// largest configuration holds, with room to spare, so that a frame of tiny
// values cannot make the helper (or sing-box) hold many times what a real one
// needs:
//   the China route list: at most 5,242,880 lines of 10 bytes, a value each;
//   the rest: 350,364 values in the largest configuration the tests build
//     (its 349,316 block-list names and 500 allowlist names among them), less
//     its shipped route list.
// That is 5,593,244; the cap leaves about 400,000 to spare, and the helper's
// tree of it takes 96 MB.
inline constexpr size_t kMaxConfigValues = 6'000'000;
inline constexpr off_t kMinCoreSize = 1048576;

// How long sing-box is given to take its tunnel down after SIGTERM before it
// is killed. The client waits for the helper a little longer than this after
// it closes the helper's input; its figure must agree with this one.
inline constexpr int kCoreStopGraceMs = 1500;
// How often the stop looks whether sing-box has ended.
inline constexpr int kCoreStopPollMs = 20;
// How often the supervision looks at sing-box at the latest.
inline constexpr int kSupervisionTickMs = 200;

// Standard input as fstat and fcntl(F_GETFL) describe it and, for a socket,
// getsockopt(SO_TYPE) and getpeername.
struct InputDescription {
  struct stat st = {};
  int status_flags = 0;
  int socket_type = 0;
  int peer_family = 0;  // AF_UNSPEC when the socket has no peer
};

// Whether standard input reaches its end once its caller is gone, which is
// what stops sing-box: a pipe open for reading only, or a connected local
// stream socket. `output` and `error` describe the helper's standard output
// and error (nullptr when closed). The helper and sing-box hold them as long
// as they run, so neither may be able to hold the input's other side open: a
// socket can, as a descriptor waiting in its queue, unless it is the input
// socket itself (the helper's reading releases what waits there); the
// input's own pipe is its other side. Regular files, pipes and character
// devices hold no descriptors.
// Refused besides: a pipe open for writing too; a datagram or other
// connectionless socket, which has no end; a network connection, whose end
// never comes when its peer's host stops answering; a terminal or a file,
// which ends when its reader likes, not when the caller goes.
bool input_ends_with_its_writer(const InputDescription& input, const struct stat* output,
                                const struct stat* error);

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
