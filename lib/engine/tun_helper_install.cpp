#include "engine/tun_helper_install.h"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "base/files.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/text.h"
#include "platform/tools.h"
#include "profile/paths.h"
#include "platform/system_texts.h"

namespace mivra {
namespace {

std::string quote_path(const fs::path& path) { return shell_single_quote(path.string()); }

// "install -o root -g <group> -m <mode> <from> <to>".
std::string install_file(std::string_view mode, const fs::path& from, const fs::path& to) {
  return "/usr/bin/install -o root -g " + std::string(platform::kRootGroup) + " -m " +
         std::string(mode) + " " + quote_path(from) + " " + quote_path(to);
}

// Fails unless the file's SHA-256 is `digest` (the tool prints "<digest>  -" for its input).
std::string digest_check(const fs::path& file, std::string_view digest) {
  return "test \"$(" + std::string(platform::kSha256StdinCommand) + " < " + quote_path(file) +
         ")\" = " + shell_single_quote(std::string(digest) + "  -");
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// What the prompt said when it ended without the installation (pkexec: no polkit agent, no system
// bus, dismissed), as " " and its words on one line; empty when it said nothing.
std::string prompt_refusal_reason(const CommandOutput& prompt) {
  if (prompt.status.success()) return {};
  std::string reason;
  for (const char c : utf8_lossy(prompt.stderr_text)) reason += (c == '\n' || c == '\r') ? ' ' : c;
  const std::string_view trimmed = trim_white_space(reason);
  return trimmed.empty() ? std::string() : " " + std::string(trimmed);
}

// Steps that need the user's answer at the administrator prompt; the preference is untouched.
Status install_tun_helper(const AppContext& app, const TunHelperSite& site) {
  const auto shipped_sing_box = resource_file(app, "sing-box/sing-box");
  if (!shipped_sing_box.ok()) {
    return Error{"找不到内置 sing-box 核心文件，请重新安装官方安装包。"};
  }
  const auto shipped_helper = resource_file(app, "sing-box/mivra-tun-helper");
  if (!shipped_helper.ok()) {
    return Error{"找不到内置 macOS TUN 授权助手组件，请重新安装官方安装包。"};
  }
  const auto sing_box_digest = compute_file_sha256_hex(shipped_sing_box.value());
  if (!sing_box_digest.ok()) return Error{sing_box_digest.error()};
  const auto helper_digest = compute_file_sha256_hex(shipped_helper.value());
  if (!helper_digest.ok()) return Error{helper_digest.error()};

  const auto id = site.runner.get().run(
      CommandRequest{fs::path(platform::kIdPath), {"-u"}, std::nullopt, std::nullopt});
  if (!id.ok()) return Error{std::string(platform::kUserIdFailure) + id.error()};
  const auto uid =
      parse_unsigned_decimal<std::uint32_t>(trim_white_space(utf8_lossy(id.value().stdout_text)));
  if (!uid) return Error{"解析当前 macOS 用户 UID 失败。"};
  if (*uid == 0) return Error{"请以普通桌面用户身份运行客户端并授权 TUN 助手。"};

  const auto data_dir = app_data(app);
  if (!data_dir.ok()) return Error{data_dir.error()};
  const fs::path stage = data_dir.value() / kTunHelperStageDirName;
  remove_file_quietly(data_dir.value() / "sing-box-tun");
  remove_tree_quietly(stage);

  if (auto made = create_dir_all(stage); !made.ok()) {
    return Error{"创建临时安装目录失败：" + made.error()};
  }
  if (::chmod(stage.c_str(), 0700) != 0) {
    return Error{"设置临时安装目录权限失败：" + last_os_error_text()};
  }
  std::error_code ec;
  if (!fs::copy_file(shipped_sing_box.value(), stage / "sing-box", ec)) {
    return Error{"复制核心文件失败：" + os_error_text(ec.value())};
  }
  if (!fs::copy_file(shipped_helper.value(), stage / kTunHelperName, ec)) {
    return Error{"复制 TUN 助手失败：" + os_error_text(ec.value())};
  }
  if (auto written = write_file(stage / "sing-box.sha256", sing_box_digest.value() + "\n");
      !written.ok()) {
    return written;
  }
  if (auto written = write_file(stage / "owner-uid", std::to_string(*uid) + "\n"); !written.ok()) {
    return written;
  }

  const std::string command = tun_helper_install_command(HelperInstallPlan{
      data_dir.value(), site.install_dir, sing_box_digest.value(), helper_digest.value()});
  const auto prompt =
      site.runner.get().run(CommandRequest{fs::path(platform::kOsascriptPath),
                                           {"-e", administrator_shell_script(command)},
                                           std::nullopt,
                                           std::nullopt});
  remove_tree_quietly(stage);
  if (!prompt.ok())
    return Error{std::string(platform::kAdministratorPromptFailure) + prompt.error()};
  if (!prompt.value().status.success() || !macos_tun_helper_ready(site)) {
    return Error{"未完成 macOS 管理员授权，继续使用免授权系统代理模式。" +
                 prompt_refusal_reason(prompt.value())};
  }
  return {};
}

}  // namespace

std::string shell_single_quote(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out = "'";
  for (const char c : valid) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string applescript_string_escape(std::string_view text) {
  std::string doubled;
  for (const char c : text) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  std::string out;
  for (const char c : doubled) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string administrator_shell_script(std::string_view command) {
  return "do shell script \"" + applescript_string_escape(command) +
         "\" with administrator privileges";
}

std::string tun_helper_install_command(const HelperInstallPlan& plan) {
  const fs::path& install = plan.install_dir;
  const fs::path stage = plan.data_dir / kTunHelperStageDirName;
  const fs::path runtime = install / "runtime";
  const std::string group(platform::kRootGroup);
  const std::vector<std::string> commands = {
      "/bin/rm -f " + quote_path(plan.data_dir / "sing-box-tun"),
      "/bin/mkdir -p " + quote_path(runtime),
      std::string(platform::kChownPath) + " root:" + group + " " +
          quote_path(install.parent_path()) + " " + quote_path(install) + " " + quote_path(runtime),
      "/bin/chmod 0755 " + quote_path(install),
      "/bin/chmod 0700 " + quote_path(runtime),
      install_file("0700", stage / "sing-box", install / "sing-box"),
      digest_check(install / "sing-box", plan.sing_box_sha256),
      "/bin/chmod 0755 " + quote_path(install / "sing-box"),
      install_file("0600", stage / "sing-box.sha256", install / "sing-box.sha256"),
      install_file("0600", stage / "owner-uid", install / "owner-uid"),
      install_file("0700", stage / kTunHelperName, install / kTunHelperName),
      digest_check(install / kTunHelperName, plan.helper_sha256),
      "/bin/chmod 4755 " + quote_path(install / kTunHelperName),
  };
  std::string line;
  for (const std::string& command : commands) {
    if (!line.empty()) line += " && ";
    line += command;
  }
  return line;
}

Result<TunnelModeState> set_tunnel_mode(
    const AppContext& app, std::string_view mode_name, OperationLock& operation_lock,
    const std::function<std::optional<TunnelMode>()>& active_mode, const TunHelperSite& site) {
  const std::optional<TunnelMode> mode = tunnel_mode_named(mode_name);
  if (!mode) return Error{"不支持的连接模式。"};
  const auto held = operation_lock.lock();

  if (mode == TunnelMode::kTun && !macos_tun_helper_ready(site)) {
    if (auto installed = install_tun_helper(app, site); !installed.ok()) {
      return Error{installed.error()};
    }
  }

  const auto data_dir = app_data(app);
  if (!data_dir.ok()) return Error{data_dir.error()};
  Json preference = Json::object();
  preference["mode"] = tunnel_mode_name(*mode);
  if (auto written =
          write_file_atomic(data_dir.value() / kTunnelModeFileName, to_compact(preference));
      !written.ok()) {
    return Error{written.error()};
  }

  TunnelModeState state;
  state.active_mode = active_mode();
  state.preferred_mode = read_preferred_tunnel_mode(app, site);
  state.tun_helper_installed = macos_tun_helper_ready(site);
  return state;
}

}  // namespace mivra
