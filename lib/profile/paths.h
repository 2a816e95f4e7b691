#pragma once
// Where things are: the app data directory, shipped resources, the account server's base URL,
// the agent bridge script and the launch-at-login file; plus two small file routines every
// later part leans on (the tail of a log, the sing-box configuration check).

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "profile/app_context.h"

namespace mivra {

namespace fs = std::filesystem;

// The reverse-DNS name shared by the launch agent and the vault's keychain service.
inline constexpr std::string_view kReverseDnsName = "com.tremvik.qira.accelerator";

// The account server the program is built for. The desktop program never falls back to a
// plain-http development server on loopback: any local user could bind its port and receive the
// session token.
inline constexpr std::string_view kDefaultApiBase = "https://accounts.mivra.example/qira-api";

// Resolves the shell's app data directory and creates it with its parents.
Result<fs::path> app_data(const AppContext& app);
// A shipped resource under the shell's resource directory; "找不到资源文件：<relative>" if absent.
Result<fs::path> resource_file(const AppContext& app, std::string_view relative);
// Like resource_file, then next to the executable, then in "../Resources" beside it.
Result<fs::path> resource_file_from_opt(const AppContext* app, std::string_view relative);
// Creates the directory (and parents) and makes it private: mode 0700, owned by this user. The
// configuration, logs and probe files written there hold node credentials, so a folder that
// cannot be made private is an error: kDataDirNotPrivate, the path and the reason.
inline constexpr std::string_view kDataDirNotPrivate = "应用数据目录无法设为仅当前用户可访问：";
Result<fs::path> secure_runtime_dir(const fs::path& dir);

// The account server's base URL without trailing "/": the text key `apiBaseUrl` of
// app-config.json, else kDefaultApiBase.
std::string api_base_from_opt(const AppContext* app);
// The same choice over the text of app-config.json (nullopt when there is none readable);
// exposed for tests of the fall-through rules.
std::string api_base_from_app_config(const std::optional<std::string>& app_config_text);

// Path of the agent bridge script "scripts/mivra-mcp-stdio.mjs" (or its copy in the source tree),
// invalid UTF-8 replaced.
std::string stdio_script_path_string(const AppContext* app);

// "$HOME/Library/LaunchAgents/com.tremvik.qira.accelerator.plist".
Result<fs::path> launch_agent_plist_path();
// The same entry on a Linux desktop: "com.tremvik.qira.accelerator.desktop" in "autostart" under
// $XDG_CONFIG_HOME, or under "$HOME/.config" when that is not set to an absolute path.
Result<fs::path> xdg_autostart_entry_path();

// The last 8 lines of a text file in file order, joined by "\n", terminal escapes removed; "" when
// unreadable or not UTF-8.
std::string tail_log(const fs::path& path);

// A hung core must not block its caller for ever: the check is killed after this long.
inline constexpr std::chrono::seconds kConfigCheckTimeout{60};
// Runs `core check -c config`; the error is the core's error output without terminal escapes
// (first 220 characters), "sing-box 配置检查失败。" when that is blank, "sing-box 配置检查超时。"
// after the time limit.
Status check_config(const fs::path& core, const fs::path& config,
                    std::chrono::milliseconds timeout = kConfigCheckTimeout);

}  // namespace mivra
