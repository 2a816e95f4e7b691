#pragma once
// The macOS tools the core runs, by absolute path, and the few installation details that differ
// between macOS and the Linux stand-ins. Every call site writes the macOS command line; on Linux
// `PlatformCommandRunner` serves the calls that have no native tool.

#include <string_view>

namespace mivra::platform {

inline constexpr std::string_view kNetworksetupPath = "/usr/sbin/networksetup";
inline constexpr std::string_view kOsascriptPath = "/usr/bin/osascript";
inline constexpr std::string_view kIdPath = "/usr/bin/id";
inline constexpr std::string_view kScutilPath = "/usr/sbin/scutil";
inline constexpr std::string_view kIoregPath = "/usr/sbin/ioreg";
// The keychain tool the vault keeps its key with.
inline constexpr std::string_view kSecurityPath = "/usr/bin/security";

#if defined(__APPLE__)
// Begins the error of an administrator prompt that could not be shown.
inline constexpr std::string_view kAdministratorPromptFailure = "无法拉起 macOS 管理员授权窗口：";
// Group of root-owned installed files.
inline constexpr std::string_view kRootGroup = "wheel";
inline constexpr std::string_view kChownPath = "/usr/sbin/chown";
// Prints "<64 hex digits>  -" for its standard input.
inline constexpr std::string_view kSha256StdinCommand = "/usr/bin/shasum -a 256";
#else
inline constexpr std::string_view kAdministratorPromptFailure = "无法拉起管理员授权窗口：";
inline constexpr std::string_view kRootGroup = "root";
inline constexpr std::string_view kChownPath = "/bin/chown";
inline constexpr std::string_view kSha256StdinCommand = "/usr/bin/sha256sum";
#endif

}  // namespace mivra::platform
