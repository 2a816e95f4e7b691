#pragma once
// Digests and hexadecimal text shared by the vault, the core and helper checks, the device
// fingerprint and the agent tokens.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mivra {

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of a file as 64 lowercase hexadecimal characters, streamed in 32768-byte blocks.
Result<std::string> compute_file_sha256_hex(const std::filesystem::path& path);

// Compares two texts in time that depends only on their lengths, never on where they differ:
// for secrets and their hashes.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace mivra
