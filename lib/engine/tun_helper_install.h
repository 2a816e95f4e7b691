#pragma once
// The page command `set_tunnel_mode`: stores the preferred capture mode and, when "tun" is
// chosen while the tunnel helper is not ready, installs the helper first. The shipped sing-box
// and helper are copied into a private staging directory with their digest and owner files, and
// one administrator command line (behind the system's administrator prompt) moves them, owned by
// root, into the installation directory.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sync.h"
#include "engine/tunnel_mode.h"
#include "profile/app_context.h"

namespace mivra {

namespace fs = std::filesystem;

inline constexpr std::string_view kTunHelperStageDirName = "tun-helper-stage";

// POSIX shell single quoting: every "'" becomes "'\''" and the whole is enclosed in "'"
// (invalid UTF-8 is replaced first).
std::string shell_single_quote(std::string_view text);

// The body of an AppleScript string literal: backslashes doubled, then double quotes escaped.
std::string applescript_string_escape(std::string_view text);
// `do shell script "<escaped command>" with administrator privileges`.
std::string administrator_shell_script(std::string_view command);

// What the administrator command installs and how it checks the staged executables.
struct HelperInstallPlan {
  fs::path data_dir;            // holds the staging directory and the obsolete "sing-box-tun"
  fs::path install_dir;         // "/Library/Application Support/MIVRA" outside tests
  std::string sing_box_sha256;  // digests of the shipped files, taken before staging
  std::string helper_sha256;
};
// The one command line, commands joined by " && " so the first failure stops the rest. The
// staging directory is writable by the user, so each executable is first installed readable by
// root alone (a staged file swapped for a link to a private file is never published), its
// installed copy is compared with the digest taken before staging, and only then does it get its
// final mode (the helper its set-user-ID bit).
std::string tun_helper_install_command(const HelperInstallPlan& plan);

// Body of `set_tunnel_mode`. Holds `operation_lock` from the mode check to the answer (the
// administrator prompt included). `active_mode` copies the connection state's mode (under its
// lock) for the answer.
Result<TunnelModeState> set_tunnel_mode(
    const AppContext& app, std::string_view mode, OperationLock& operation_lock,
    const std::function<std::optional<TunnelMode>()>& active_mode, const TunHelperSite& site);

}  // namespace mivra
