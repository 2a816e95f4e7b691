#include "engine/tunnel_mode.h"

#include <array>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/text.h"
#include "platform/platform_name.h"
#include "profile/paths.h"

namespace mivra {

std::optional<bool> HelperVerifyCache::find(const Identities& now) const {
  std::lock_guard lock(mutex_);
  if (!last_ || last_->first != now) return std::nullopt;
  return last_->second;
}

void HelperVerifyCache::keep(Identities identities, bool ready) {
  std::lock_guard lock(mutex_);
  last_.emplace(std::move(identities), ready);
}

namespace {

FileIdentity identity_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return FileIdentity{};
  return FileIdentity{true,
                      static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::uint64_t>(info.st_size),
                      info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
                      info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec,
                      static_cast<std::uint32_t>(info.st_mode),
                      static_cast<std::uint32_t>(info.st_uid)};
}

// The files "--verify" looks at, in a fixed order.
HelperVerifyCache::Identities installation_identities(const TunHelperSite& site) {
  HelperVerifyCache::Identities identities;
  for (const fs::path& path :
       {site.install_dir, site.helper_path(), site.install_dir / kInstalledCoreName,
        site.install_dir / kInstalledCoreDigestName, site.install_dir / kInstalledOwnerName}) {
    identities.push_back(identity_of(path));
  }
  return identities;
}

}  // namespace

bool macos_tun_helper_ready(const TunHelperSite& site) {
  const fs::path helper = site.helper_path();
  struct stat info {};
  if (::lstat(helper.c_str(), &info) != 0) return false;
  if (info.st_uid != 0) return false;
  // Regular file, set-user-ID, executable by all, writable by neither group nor others.
  if ((info.st_mode & 0174133) != 0104111) return false;
  HelperVerifyCache::Identities identities = installation_identities(site);
  if (std::optional<bool> known = site.verified->find(identities)) return *known;
  auto verified =
      site.runner.get().run(CommandRequest{helper, {"--verify"}, std::nullopt, std::nullopt});
  const bool ready = verified.ok() && verified.value().status.success();
  // A helper that could not be started says nothing about the installation.
  if (verified.ok()) site.verified->keep(std::move(identities), ready);
  return ready;
}

namespace {

// A stored TUN mode and no usable preference both follow the helper.
TunnelMode mode_for(std::optional<TunnelMode> stored, const TunHelperSite& site) {
  if (stored == TunnelMode::kProxy) return TunnelMode::kProxy;
  return macos_tun_helper_ready(site) ? TunnelMode::kTun : TunnelMode::kProxy;
}

}  // namespace

TunnelMode choose_tunnel_mode(const fs::path& data_dir, const TunHelperSite& site) {
  return mode_for(stored_tunnel_mode(data_dir), site);
}

TunnelMode read_preferred_tunnel_mode(const AppContext& app, const TunHelperSite& site) {
  const auto dir = app_data(app);
  return mode_for(dir.ok() ? stored_tunnel_mode(dir.value()) : std::nullopt, site);
}

Status verify_file_sha256(const fs::path& path, std::string_view expected) {
  auto actual = compute_file_sha256_hex(path);
  if (!actual.ok()) return Error{actual.error()};
  if (ascii_iequals(actual.value(), trim_white_space(expected))) return {};
  return Error{"核心组件完整性校验未通过（SHA-256 不匹配：" + path.string() +
               "），请重新安装官方安装包。"};
}

Json to_json(const TunnelModeState& state, TunnelModeCommand command) {
  Json out = Json::object();
  out["activeMode"] = tunnel_mode_json(state.active_mode);
  if (command == TunnelModeCommand::kSet) out["ok"] = true;
  out["platform"] = platform::platform_name();
  out["preferredMode"] = tunnel_mode_name(state.preferred_mode);
  out["tunHelperInstalled"] = state.tun_helper_installed;
  return out;
}

TunnelModeState get_tunnel_mode(const AppContext& app, std::optional<TunnelMode> active_mode,
                                const TunHelperSite& site) {
  TunnelModeState state;
  state.preferred_mode = read_preferred_tunnel_mode(app, site);
  state.active_mode = active_mode;
  state.tun_helper_installed = macos_tun_helper_ready(site);
  return state;
}

}  // namespace mivra
