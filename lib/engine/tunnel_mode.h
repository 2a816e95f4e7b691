#pragma once
// Which capture mode a connection uses, whether the tunnel helper is
// installed and intact, and the file digests that pin the executables. Nothing is cached: every
// call looks at the disk (and runs the helper) again, so a helper removed or damaged by an
// administrator is noticed at the next call.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "base/process.h"
#include "base/result.h"
#include "profile/app_context.h"
#include "profile/tunnel_mode_preference.h"

namespace mivra {

namespace fs = std::filesystem;

inline constexpr std::string_view kTunHelperInstallDir = "/Library/Application Support/MIVRA";
inline constexpr std::string_view kTunHelperName = "mivra-tun-helper";

// The helper installation the tunnel-mode routines look at and the runner for the helper and
// the installation tools. The program's is `kTunHelperInstallDir` with the platform's runner;
// tests point a site at an installation in a temporary directory.
struct TunHelperSite {
  fs::path install_dir;
  std::reference_wrapper<CommandRunner> runner;

  fs::path helper_path() const { return install_dir / kTunHelperName; }
};

// True when the helper is a root-owned regular set-uid file that only root can change
// (mode & 0174133 == 0104111, so 4755 passes) and its "--verify" run exits 0. Blocks while the
// helper re-hashes its sing-box copy.
bool macos_tun_helper_ready(const TunHelperSite& site);

// The preferred mode: a stored proxy mode, a stored TUN mode only while the helper is ready, and
// without a usable preference TUN exactly when the helper is ready. Never fails.
TunnelMode read_preferred_tunnel_mode(const AppContext& app, const TunHelperSite& site);

// Compares the file's digest with `expected` (trimmed, ASCII case ignored).
Status verify_file_sha256(const fs::path& path, std::string_view expected);

// The answer of `get_tunnel_mode` and `set_tunnel_mode`.
struct TunnelModeState {
  std::optional<TunnelMode> active_mode;  // mode of the running connection, if any
  TunnelMode preferred_mode = TunnelMode::kProxy;
  bool tun_helper_installed = false;
};
// Which command answers: `set_tunnel_mode` adds `ok`.
enum class TunnelModeCommand { kGet, kSet };
// The page's object: `activeMode` (null when nothing runs), `platform` "macos",
// `preferredMode`, `tunHelperInstalled`, and `ok` true for `set_tunnel_mode`.
Json to_json(const TunnelModeState& state, TunnelModeCommand command);

// Body of the page command `get_tunnel_mode`. `active_mode` is the caller's copy of the
// connection state's mode, taken under its lock and released before this runs (this may block
// on the helper twice).
TunnelModeState get_tunnel_mode(const AppContext& app, std::optional<TunnelMode> active_mode,
                                const TunHelperSite& site);

}  // namespace mivra
