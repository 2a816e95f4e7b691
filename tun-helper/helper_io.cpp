#include "helper_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cc_sha256.h"
#include "helper_rules.h"

namespace tun_helper {

int verify_root_dir(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  return is_root_dir(st) ? 0 : -1;
}

ssize_t read_small_root_file(const char* path, char* buffer, size_t capacity) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !is_root_file(st)) {
    close(fd);
    return -1;
  }
  ssize_t count;
  do {
    count = read(fd, buffer, capacity - 1);
  } while (count < 0 && errno == EINTR);
  close(fd);
  if (count <= 0) return -1;
  buffer[count] = '\0';
  return count;
}

int sha256_fd_hex(int fd, char hex[65]) {
  static unsigned char chunk[32768];
  CC_SHA256_CTX ctx;
  CC_SHA256_Init(&ctx);
  for (;;) {
    const ssize_t count = read(fd, chunk, sizeof chunk);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    CC_SHA256_Update(&ctx, chunk, static_cast<CC_LONG>(count));
  }
  unsigned char digest[CC_SHA256_DIGEST_LENGTH];
  CC_SHA256_Final(digest, &ctx);
  digest_hex(digest, hex);
  return 0;
}

int verify_singbox_binary(const char* digest_path, const char* core_path) {
  char text[128];
  char expected[65];
  if (read_small_root_file(digest_path, text, sizeof text) < 0) return -1;
  if (!parse_expected_digest(text, expected)) return -1;

  const int fd = open(core_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  char actual[65];
  const bool hashed = fstat(fd, &st) == 0 && is_trusted_core(st) && sha256_fd_hex(fd, actual) == 0;
  close(fd);
  return hashed && std::memcmp(actual, expected, sizeof actual) == 0 ? 0 : -1;
}

int read_exact_fd(int fd, void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t count = read(fd, out, size);
    if (count == 0) return -1;
    if (count < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    out += count;
    size -= static_cast<size_t>(count);
  }
  return 0;
}

int write_all_fd(int fd, const void* buffer, size_t size) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t count = write(fd, in, size);
    if (count < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    in += count;
    size -= static_cast<size_t>(count);
  }
  return 0;
}

}  // namespace tun_helper
