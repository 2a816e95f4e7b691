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
#include "profile/paths.h"

namespace mivra {
namespace {}  // namespace

bool macos_tun_helper_ready(const TunHelperSite& site) {
  const fs::path helper = site.helper_path();
  struct stat info {};
  if (::lstat(helper.c_str(), &info) != 0) return false;
  if (info.st_uid != 0) return false;
  // Regular file, set-user-ID, executable by all, writable by neither group nor others.
  if ((info.st_mode & 0174133) != 0104111) return false;
  auto verified =
      site.runner.get().run(CommandRequest{helper, {"--verify"}, std::nullopt, std::nullopt});
  return verified.ok() && verified.value().status.success();
}

TunnelMode read_preferred_tunnel_mode(const AppContext& app, const TunHelperSite& site) {
  const auto dir = app_data(app);
  const auto mode = dir.ok() ? stored_tunnel_mode(dir.value()) : std::nullopt;
  if (mode == TunnelMode::kProxy) return TunnelMode::kProxy;
  // A stored TUN mode and no usable preference both follow the helper.
  return macos_tun_helper_ready(site) ? TunnelMode::kTun : TunnelMode::kProxy;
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
  out["platform"] = "macos";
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
