#pragma once
// The stable identifier of this computer that the page sends to the account server with its
// sign-in and device calls: the SHA-256 of a fixed prefix, "macos:" and the machine's platform
// UUID as ioreg reports it. Recomputed on every call; the same on every call on one computer.

#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"

namespace mivra::shell {

// A build constant of the application: 21 characters ending in ":".
inline constexpr std::string_view kDevicePrefix = "mivra-desktop-device:";

// The platform UUID in ioreg's output: the fourth '"'-separated piece of the first line that
// mentions "IOPlatformUUID", trimmed and lower-cased; nothing unless it has 16 to 128 characters,
// each a hexadecimal digit or "-".
std::optional<std::string> platform_uuid_in_ioreg_output(std::string_view output);

// Body of `get_device_fingerprint`: 64 lower-case hexadecimal digits, or nothing when ioreg cannot
// run, fails or reports no usable UUID. Waits for ioreg on the calling thread.
std::optional<std::string> device_fingerprint(CommandRunner& runner);

}  // namespace mivra::shell
