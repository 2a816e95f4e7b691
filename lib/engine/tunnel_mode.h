#pragma once
// Which capture mode a connection uses, whether the tunnel helper is installed and intact, and the
// file digests that pin the executables. Every call looks at the disk again; the helper runs again
// whenever one of the installation's files changed since its last answer, so a helper removed or
// damaged by an administrator is noticed at the next call.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// The installation's other files the helper checks: its core copy, that copy's digest and the id
// of the user it serves.
inline constexpr std::string_view kInstalledCoreName = "sing-box";
inline constexpr std::string_view kInstalledCoreDigestName = "sing-box.sha256";
inline constexpr std::string_view kInstalledOwnerName = "owner-uid";

// What a file is right now: a file replaced, rewritten, touched, or given another mode or owner
// has another identity (its change time moves with any of these).
struct FileIdentity {
  bool present = false;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  std::uint32_t mode = 0, owner = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The last "--verify" answer with the identities of the installation's files it vouched for (the
// folder, the helper, its core copy, the digest and the owner files). The helper hashes the 44 MB
// core on every run, so an unchanged installation is not asked again.
class HelperVerifyCache {
 public:
  using Identities = std::vector<FileIdentity>;
  std::optional<bool> find(const Identities& now) const;
  void keep(Identities identities, bool ready);

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<Identities, bool>> last_;
};

// The helper installation the tunnel-mode routines look at and the runner for the helper and
// the installation tools. The program's is `kTunHelperInstallDir` with the platform's runner;
// tests point a site at an installation in a temporary directory. Copies share the verification
// cache.
struct TunHelperSite {
  fs::path install_dir;
  std::reference_wrapper<CommandRunner> runner;
  std::shared_ptr<HelperVerifyCache> verified = std::make_shared<HelperVerifyCache>();

  fs::path helper_path() const { return install_dir / kTunHelperName; }
};

// True when the helper is a root-owned regular set-uid file that only root can change
// (mode & 0174133 == 0104111, so 4755 passes) and its "--verify" run exits 0. Blocks while the
// helper re-hashes its sing-box copy, unless the installation is unchanged since the last run.
bool macos_tun_helper_ready(const TunHelperSite& site);

// The preferred mode, the one every new tunnel runs in: a stored proxy mode, a stored TUN mode
// only while the helper is ready, and without a usable preference TUN exactly when the helper is
// ready. Never fails.
TunnelMode read_preferred_tunnel_mode(const AppContext& app, const TunHelperSite& site);
TunnelMode choose_tunnel_mode(const fs::path& data_dir, const TunHelperSite& site);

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
// The page's object: `activeMode` (null when nothing runs), `platform` (the name of the
// platform built for), `preferredMode`, `tunHelperInstalled`, and `ok` true for `set_tunnel_mode`.
Json to_json(const TunnelModeState& state, TunnelModeCommand command);

// Body of the page command `get_tunnel_mode`. `active_mode` is the caller's copy of the
// connection state's mode, taken under its lock and released before this runs (this may block
// on the helper twice).
TunnelModeState get_tunnel_mode(const AppContext& app, std::optional<TunnelMode> active_mode,
                                const TunHelperSite& site);

}  // namespace mivra
