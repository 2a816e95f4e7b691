// File and descriptor work of the tunnel helper. Paths are parameters so the
// routines can be tested on temporary files; the installed paths are fixed in main.cpp.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tun_helper {

// 0 when the path (not followed if it is a symbolic link) is a root directory, else -1.
int verify_root_dir(const char* path);

// One read of at most capacity - 1 bytes from a root file opened without
// following a symbolic link; the bytes are NUL-terminated. Returns the count,
// or -1 when the file fails its checks, cannot be read or is empty.
ssize_t read_small_root_file(const char* path, char* buffer, size_t capacity);

// SHA-256 of everything left to read on fd, in 32768-byte reads, as 64
// lower-case hexadecimal characters. 0 on success, -1 on a read error.
int sha256_fd_hex(int fd, char hex[65]);

// 0 when the core at core_path is a trusted root file whose SHA-256 matches
// the digest that digest_path begins with, else -1.
int verify_singbox_binary(const char* digest_path, const char* core_path);

// Reads exactly size bytes; -1 on end of input before that or a read error.
int read_exact_fd(int fd, void* buffer, size_t size);

// Writes all size bytes, continuing after partial writes; -1 on a write error.
int write_all_fd(int fd, const void* buffer, size_t size);

}  // namespace tun_helper
