#include "profile/paths.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/system_texts.h"

namespace mivra {
namespace {

constexpr std::string_view kMissingResource = "找不到资源文件：";
constexpr std::string_view kStdioScript = "scripts/mivra-mcp-stdio.mjs";

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

Error missing_resource(std::string_view relative) {
  return Error{std::string(kMissingResource) + std::string(relative)};
}

std::optional<std::string> api_base_in(std::string_view text) {
  const auto doc = parse_json(text);
  if (!doc) return std::nullopt;
  return json_string_member(*doc, "apiBaseUrl");
}

Result<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return Error{std::string(platform::kHomeDirFailure)};
  return fs::path(home);
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

Result<fs::path> app_data(const AppContext& app) {
  auto dir = app.app_data_dir();
  if (!dir.ok()) return dir;
  if (auto st = create_dir_all(dir.value()); !st.ok()) return Error{st.error()};
  return dir;
}

Result<fs::path> resource_file(const AppContext& app, std::string_view relative) {
  auto dir = app.resource_dir();
  if (!dir.ok()) return dir;
  fs::path candidate = dir.value() / fs::path(std::string(relative));
  if (!path_exists(candidate)) return missing_resource(relative);
  return candidate;
}

Result<fs::path> resource_file_from_opt(const AppContext* app, std::string_view relative) {
  if (app != nullptr) {
    if (auto found = resource_file(*app, relative); found.ok()) return found;
  }
  const auto dir = executable_dir();
  if (!dir) return missing_resource(relative);
  const fs::path rel{std::string(relative)};
  for (const fs::path& candidate : {*dir / rel, *dir / "../Resources" / rel}) {
    if (path_exists(candidate)) return candidate;
  }
  return missing_resource(relative);
}

Result<fs::path> secure_runtime_dir(const fs::path& dir) {
  auto refused = [&](const std::string& reason) -> Result<fs::path> {
    return Error{std::string(kDataDirNotPrivate) + dir.string() + "（" + reason + "）"};
  };
  if (Status made = make_private_dir(dir); !made.ok()) return refused(made.error());
  // A folder of another user, or on a volume that keeps no modes, stays open after the chmod.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return refused(last_os_error_text());
  if (st.st_uid != ::geteuid()) return refused("目录属于其他用户");
  if ((st.st_mode & 077) != 0) return refused("目录权限仍为 " + octal_mode(st.st_mode & 07777));
  return dir;
}

std::string api_base_from_app_config(const std::optional<std::string>& app_config_text) {
  const auto chosen = app_config_text ? api_base_in(*app_config_text) : std::nullopt;
  std::string base = chosen.value_or(std::string(kDefaultApiBase));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string api_base_from_opt(const AppContext* app) {
  std::optional<std::string> text;
  if (auto file = resource_file_from_opt(app, "app-config.json"); file.ok()) {
    if (auto bytes = read_file(file.value()); bytes.ok() && is_valid_utf8(bytes.value())) {
      text = std::move(bytes).value();
    }
  }
  return api_base_from_app_config(text);
}

std::string stdio_script_path_string(const AppContext* app) {
  if (auto found = resource_file_from_opt(app, kStdioScript); found.ok()) {
    return utf8_lossy(found.value().native());
  }
  return utf8_lossy((fs::path(MIVRA_SOURCE_RESOURCES_DIR) / kStdioScript).native());
}

Result<fs::path> launch_agent_plist_path() {
  auto home = home_dir();
  if (!home.ok()) return home;
  return home.value() / "Library/LaunchAgents" / (std::string(kReverseDnsName) + ".plist");
}

Result<fs::path> xdg_autostart_entry_path() {
  const std::string name = std::string(kReverseDnsName) + ".desktop";
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
  if (const char* config = std::getenv("XDG_CONFIG_HOME");
      config != nullptr && fs::path(config).is_absolute())
    return fs::path(config) / "autostart" / name;
  auto home = home_dir();
  if (!home.ok()) return home;
  return home.value() / ".config/autostart" / name;
}

std::string tail_log(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes.ok() || !is_valid_utf8(bytes.value())) return {};
  // sing-box colours its lines; the tail is shown as text.
  const std::string plain = strip_terminal_escapes(bytes.value());
  std::string_view text = plain;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  constexpr std::size_t kTailLines = 8;
  const std::size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

Status check_config(const fs::path& core, const fs::path& config,
                    std::chrono::milliseconds timeout) {
  CommandRequest request;
  request.program = core;
  request.args = {"check", "-c", config.string()};
  request.timeout = timeout;
  auto ran = system_command_runner().run(request);
  if (!ran.ok()) return Error{ran.error()};
  const CommandOutput& out = ran.value();
  if (out.timed_out) {
    return Error{"sing-box 配置检查超时。"};
  }
  if (out.status.success()) return {};
  const std::string err = strip_terminal_escapes(utf8_lossy(out.stderr_text));
  if (is_blank(err)) return Error{"sing-box 配置检查失败。"};
  return Error{cut_scalars(err, 220)};
}

}  // namespace mivra
