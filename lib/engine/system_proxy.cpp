#include "engine/system_proxy.h"

#include <array>
#include <charconv>
#include <optional>
#include <set>
#include <stop_token>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/system_texts.h"
#include "platform/tools.h"
#include "profile/paths.h"

namespace mivra {
namespace {

struct ProxyKind {
  std::string_view key;  // key in the backup file
  std::string_view getter;
  std::string_view setter;
  std::string_view state_switch;
};

// The order of this table is the order of work everywhere.
constexpr std::array<ProxyKind, 3> kProxyKinds{{
    {"web", "-getwebproxy", "-setwebproxy", "-setwebproxystate"},
    {"secure", "-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate"},
    {"socks", "-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate"},
}};

constexpr std::array<std::string_view, 6> kBypassList = {
    "127.0.0.1", "localhost", "*.local", "192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12"};

constexpr std::string_view kLoopback = "127.0.0.1";

constexpr std::string_view kBypassGetter = "-getproxybypassdomains";
constexpr std::string_view kBypassSetter = "-setproxybypassdomains";
// networksetup's word for "no bypass domains" in place of the first domain.
constexpr std::string_view kEmptyBypassList = "Empty";
constexpr std::string_view kListServicesNote = "An asterisk (";

// Backup keys of the desktop's own settings: as the user had them before the first change, and as
// they were right after the latest connect made its changes.
constexpr std::string_view kDesktopRecordKey = "desktop";
constexpr std::string_view kDesktopConnectedKey = "desktopConnected";

Result<CommandOutput> networksetup(CommandRunner& runner, std::vector<std::string> args) {
  return runner.run(CommandRequest{fs::path(platform::kNetworksetupPath), std::move(args),
                                   std::nullopt, std::nullopt});
}

// A change made through networksetup: its message when it did not start or did not succeed.
Status networksetup_change(CommandRunner& runner, std::vector<std::string> args) {
  const std::string option = args.front();
  auto out = networksetup(runner, std::move(args));
  if (!out.ok()) return Error{out.error()};
  if (out.value().status.success()) return {};
  for (const std::string& text : {out.value().stderr_text, out.value().stdout_text}) {
    const std::string_view message = trim_white_space(text);
    if (!message.empty()) return Error{utf8_lossy(message)};
  }
  return Error{"networksetup " + option + " failed"};
}

// Keeps the first failure of several changes that are all attempted.
void keep_first_failure(Status& first, Status next) {
  if (first.ok() && !next.ok()) first = std::move(next);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Json setting_json(const ProxySetting& setting) {
  Json out = Json::object();
  out["enabled"] = setting.enabled;
  out["port"] = setting.port;
  out["server"] = setting.server;
  return out;
}

// Each service's three proxies and its bypass domains. A getter that fails gives the default
// setting; bypass domains that cannot be read are left out, and then left alone by the restore.
// Nothing once `stop` was requested.
std::optional<Json> service_records(CommandRunner& runner, const std::vector<std::string>& services,
                                    const std::stop_token& stop) {
  Json entries = Json::array();
  for (const std::string& service : services) {
    Json entry = Json::object();
    entry["service"] = service;
    for (const ProxyKind& kind : kProxyKinds) {
      if (stop.stop_requested()) return std::nullopt;
      auto out = networksetup(runner, {std::string(kind.getter), service});
      const std::string text = out.ok() ? utf8_lossy(out.value().stdout_text) : std::string();
      entry[std::string(kind.key)] = setting_json(parse_proxy_getter_output(text));
    }
    if (stop.stop_requested()) return std::nullopt;
    auto bypass = networksetup(runner, {std::string(kBypassGetter), service});
    if (bypass.ok() && bypass.value().status.success())
      entry["bypass"] = parse_bypass_domains_output(utf8_lossy(bypass.value().stdout_text));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Records everything the client is about to change, before the first change. A record that
// cannot be read or written answers its error: the proxy is then left alone, since nothing could
// put the user's own settings back. Nothing, and no file, once `stop` was requested.
std::optional<Status> write_first_backup(SystemProxyTools tools, const fs::path& backup_path,
                                         const std::vector<std::string>& services,
                                         std::uint16_t port, const std::stop_token& stop) {
  Json backup = Json::object();
  backup["mivraPort"] = port;
  if (tools.desktop != nullptr) {
    auto record = tools.desktop->record();
    if (!record.ok()) return Status(Error{"无法读取系统代理设置：" + record.error()});
    backup[std::string(kDesktopRecordKey)] = std::move(record).value();
  } else {
    auto records = service_records(tools.networksetup, services, stop);
    if (!records) return std::nullopt;
    backup["services"] = std::move(*records);
  }
  if (stop.stop_requested()) return std::nullopt;
  return write_file_atomic(backup_path, to_pretty(backup));
}

// Moves `mivraPort` of a backup that was already there. One that cannot be read or rewritten is
// passed over: it still holds the user's own settings.
void move_backup_port(const fs::path& backup_path, std::uint16_t port) {
  auto backup = read_json_file(backup_path);
  if (!backup || !(backup->is_object() || backup->is_null())) return;
  if (backup->is_null()) *backup = Json::object();
  (*backup)["mivraPort"] = port;
  (void)write_file_atomic(backup_path, to_pretty(*backup));
}

// Lists the services and writes a first backup of their settings; an existing backup is left as it
// is until the apply moves its `mivraPort`. Nothing once `stop` was requested (looked at before
// each tool call and before the backup is written), and then no backup was written either.
std::optional<Result<PreparedSystemProxy>> prepare_system_proxy(const AppContext& app,
                                                                std::uint16_t port,
                                                                SystemProxyTools tools,
                                                                const std::stop_token& stop) {
  using Prepared = Result<PreparedSystemProxy>;
  auto dir = app_data(app);
  if (!dir.ok()) return Prepared(Error{dir.error()});
  if (stop.stop_requested()) return std::nullopt;

  auto listed = networksetup(tools.networksetup, {"-listallnetworkservices"});
  if (!listed.ok())
    return Prepared(Error{std::string(platform::kServiceListFailure) + listed.error()});
  PreparedSystemProxy prepared{
      dir.value() / kProxyBackupFileName,
      parse_macos_network_services(utf8_lossy(listed.value().stdout_text))};
  if (prepared.services.empty()) {
    return Prepared(Error{std::string(platform::kNoNetworkService)});
  }
  // A desktop whose proxy settings the program cannot make is refused before anything is written.
  if (tools.desktop != nullptr) {
    if (Status settable = tools.desktop->check_settable(); !settable.ok())
      return Prepared(Error{settable.error()});
  }

  std::error_code ec;
  if (fs::exists(prepared.backup_path, ec) || ec) return Prepared(std::move(prepared));
  auto written = write_first_backup(tools, prepared.backup_path, prepared.services, port, stop);
  if (!written) return std::nullopt;
  if (!written->ok()) return Prepared(Error{written->error()});
  prepared.wrote_first_backup = true;
  return Prepared(std::move(prepared));
}

// Keeps the desktop's settings as the connect left them beside the backup, so a restore can tell
// the settings the user changed since (and leaves them). Passed over when they cannot be read or
// the backup cannot be rewritten: the restore then puts back every recorded setting.
void record_connected_desktop(const fs::path& backup_path, SystemProxyTools tools) {
  if (tools.desktop == nullptr) return;
  auto connected = tools.desktop->record();
  auto backup = read_json_file(backup_path);
  if (!connected.ok() || !backup || !backup->is_object()) return;
  (*backup)[std::string(kDesktopConnectedKey)] = std::move(connected).value();
  (void)write_file_atomic(backup_path, to_pretty(*backup));
}

// Points the services at the port.
Status apply_prepared_system_proxy(const AppContext& app, const PreparedSystemProxy& prepared,
                                   std::uint16_t port, SystemProxyTools tools) {
  CommandRunner& runner = tools.networksetup;
  if (!prepared.wrote_first_backup) move_backup_port(prepared.backup_path, port);

  const std::string port_text = std::to_string(port);
  bool web_proxy_set = false;
  for (const std::string& service : prepared.services) {
    auto web = networksetup(runner, {"-setwebproxy", service, std::string(kLoopback), port_text});
    web_proxy_set = web_proxy_set || (web.ok() && web.value().status.success());
    (void)networksetup(runner, {"-setsecurewebproxy", service, std::string(kLoopback), port_text});
    (void)networksetup(runner,
                       {"-setsocksfirewallproxy", service, std::string(kLoopback), port_text});
    std::vector<std::string> bypass = {"-setproxybypassdomains", service};
    bypass.insert(bypass.end(), kBypassList.begin(), kBypassList.end());
    (void)networksetup(runner, std::move(bypass));
  }
  if (!web_proxy_set) {
    // The secure web and SOCKS setters may have succeeded: undo them, or the services keep a
    // proxy that the failed start will never serve. The answer is the failed change, also when
    // the undo fails.
    (void)restore_system_proxy(app, tools);
    return Error{std::string(platform::kSystemProxyNotSet)};
  }
  record_connected_desktop(prepared.backup_path, tools);
  return {};
}

// Nothing was changed since the preparation, so there is nothing to put back: only a first backup
// it wrote goes.
void discard_prepared_system_proxy(const PreparedSystemProxy& prepared) {
  if (prepared.wrote_first_backup) remove_file_quietly(prepared.backup_path);
}

// Every service networksetup lists, disabled ones included (without their asterisk).
std::set<std::string> listed_services(std::string_view text) {
  std::set<std::string> services;
  for (std::string_view line : split_lines(text)) {
    line = trim_white_space(line);
    if (line.starts_with(kListServicesNote)) continue;
    if (line.starts_with('*')) line = trim_white_space(line.substr(1));
    if (!line.empty()) services.emplace(line);
  }
  return services;
}

// One proxy kind of one service as recorded. A kind that pointed at the client's own port (left
// by an earlier run that lost its backup) is only switched off; any other server is written back
// with its port, then switched on or off as it was.
Status put_back_kind(CommandRunner& runner, const std::string& service, const ProxyKind& kind,
                     const Json& element, std::uint64_t mivra_port) {
  bool enabled = false;
  std::string server;
  std::uint64_t kind_port = 0;
  const auto setting = element.find(kind.key);
  if (setting != element.end() && setting->is_object()) {
    const auto enabled_member = setting->find("enabled");
    enabled = enabled_member != setting->end() && enabled_member->is_boolean() &&
              enabled_member->get<bool>();
    server = json_string_member(*setting, "server").value_or("");
    const auto port_member = setting->find("port");
    if (port_member != setting->end()) kind_port = json_unsigned(*port_member).value_or(0);
  }
  const bool own_entry = (server == kLoopback || ascii_iequals(server, "localhost")) &&
                         (mivra_port == 0 || kind_port == mivra_port);
  if (server.empty() || kind_port == 0 || kind_port > 65535 || own_entry)
    return networksetup_change(runner, {std::string(kind.state_switch), service, "off"});
  Status first_failure = networksetup_change(
      runner, {std::string(kind.setter), service, server, std::to_string(kind_port)});
  keep_first_failure(first_failure, networksetup_change(runner, {std::string(kind.state_switch),
                                                                 service, enabled ? "on" : "off"}));
  return first_failure;
}

// The recorded bypass domains, when the record has them (backups of earlier versions do not).
Status put_back_bypass_domains(CommandRunner& runner, const std::string& service,
                               const Json& element) {
  const auto bypass = element.find("bypass");
  if (bypass == element.end() || !bypass->is_array()) return {};
  std::vector<std::string> args = {std::string(kBypassSetter), service};
  for (const Json& domain : *bypass) {
    if (!domain.is_string()) return {};
    args.push_back(domain.get<std::string>());
  }
  if (args.size() == 2) args.emplace_back(kEmptyBypassList);
  return networksetup_change(runner, std::move(args));
}

// Puts back each recorded service that networksetup still lists.
Status put_back_services(CommandRunner& runner, const Json& backup) {
  const auto mivra_port_member = backup.find("mivraPort");
  const std::uint64_t mivra_port =
      mivra_port_member == backup.end() ? 0 : json_unsigned(*mivra_port_member).value_or(0);
  const auto services = backup.find("services");
  if (services == backup.end() || !services->is_array()) return {};
  std::vector<std::pair<std::string, const Json*>> recorded;
  for (const Json& element : *services) {
    if (!element.is_object()) continue;
    if (auto service = json_string_member(element, "service"))
      recorded.emplace_back(std::move(*service), &element);
  }
  if (recorded.empty()) return {};

  auto listed = networksetup(runner, {"-listallnetworkservices"});
  if (!listed.ok()) return Error{listed.error()};
  const std::set<std::string> present = listed_services(utf8_lossy(listed.value().stdout_text));
  Status first_failure;
  for (const auto& [service, element] : recorded) {
    if (!present.contains(service)) continue;
    for (const ProxyKind& kind : kProxyKinds)
      keep_first_failure(first_failure, put_back_kind(runner, service, kind, *element, mivra_port));
    keep_first_failure(first_failure, put_back_bypass_domains(runner, service, *element));
  }
  return first_failure;
}

// The desktop's own record when the backup has one, else the services'.
Status put_back(const Json& backup, SystemProxyTools tools) {
  const auto desktop = backup.find(kDesktopRecordKey);
  if (desktop == backup.end()) return put_back_services(tools.networksetup, backup);
  if (tools.desktop == nullptr)
    return Error{"this desktop's proxy settings cannot be written here"};
  const auto connected = backup.find(kDesktopConnectedKey);
  return tools.desktop->put_back(*desktop, connected == backup.end() ? Json(nullptr) : *connected);
}

}  // namespace

std::vector<std::string> parse_macos_network_services(std::string_view text) {
  std::vector<std::string> services;
  for (std::string_view line : split_lines(text)) {
    line = trim_white_space(line);
    if (line.empty() || line.starts_with(kListServicesNote) || line.starts_with('*') ||
        line.find("QiraVPN") != std::string_view::npos || line.starts_with("utun")) {
      continue;
    }
    services.emplace_back(line);
  }
  return services;
}

ProxySetting parse_proxy_getter_output(std::string_view text) {
  ProxySetting setting;
  for (std::string_view line : split_lines(text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = ascii_lower(trim_white_space(line.substr(0, colon)));
    const std::string_view value = trim_white_space(line.substr(colon + 1));
    if (key == "enabled") {
      setting.enabled = ascii_iequals(value, "yes");
    } else if (key == "server") {
      setting.server = std::string(value);
    } else if (key == "port") {
      setting.port = parse_unsigned_decimal<std::uint16_t>(value).value_or(0);
    }
  }
  return setting;
}

std::vector<std::string> parse_bypass_domains_output(std::string_view text) {
  std::vector<std::string> domains;
  for (std::string_view line : split_lines(text)) {
    line = trim_white_space(line);
    if (line.empty() || line.starts_with("There aren't any bypass domains")) continue;
    domains.emplace_back(line);
  }
  return domains;
}

SystemProxyPreparation::SystemProxyPreparation(const AppContext& app, std::uint16_t port,
                                               SystemProxyTools tools)
    : app_(app), port_(port), tools_(tools), worker_([this](std::stop_token stop) {
        prepared_ = prepare_system_proxy(app_, port_, tools_, std::move(stop));
      }) {}

SystemProxyPreparation::~SystemProxyPreparation() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  if (!applied_ && prepared_ && prepared_->ok()) discard_prepared_system_proxy(prepared_->value());
}

Status SystemProxyPreparation::apply() {
  worker_.join();
  applied_ = true;
  // Never stopped before this join, so the preparation ran to its end.
  if (!prepared_->ok()) return Error{prepared_->error()};
  return apply_prepared_system_proxy(app_, prepared_->value(), port_, tools_);
}

Status restore_system_proxy(const AppContext& app, SystemProxyTools tools) {
  auto dir = app_data(app);
  if (!dir.ok()) return {};
  const fs::path backup_path = dir.value() / kProxyBackupFileName;
  std::error_code ec;
  if (!fs::exists(backup_path, ec)) return {};

  const auto backup = read_json_file(backup_path);
  Status restored;
  if (backup && backup->is_object()) restored = put_back(*backup, tools);
  // The backup goes whatever happened: kept, it would be written again at every later restore,
  // over whatever the user has set meanwhile. A failure is told once, by this answer.
  remove_file_quietly(backup_path);
  if (!restored.ok()) return Error{std::string(kProxyRestoreFailure) + restored.error()};
  return {};
}

}  // namespace mivra
