#pragma once
// The macOS system proxy: points the web, secure web and SOCKS proxies of every enabled network
// service at the client's loopback port, remembers what each service had before in
// "macos-proxy-backup.json" and puts it back afterwards. Every change goes through
// "/usr/sbin/networksetup", one child at a time on the calling thread (the preparation's own
// thread while it prepares).
//
// The backup file is the only state: while it exists, the system proxy is (or may still be)
// pointed at the client. It holds everything the client changes, so a restore puts back exactly
// what was there: for each service its three proxies with their states and its bypass domains
// (`services`), or, where the platform keeps its own desktop settings, their whole record
// (`desktop`, with the user's own values, beside `desktopConnected`, the same settings as the
// latest connect left them). A restore removes the file whatever happened, so a stale record is
// never written again over what the user has set since.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "platform/desktop_proxy.h"
#include "profile/app_context.h"

namespace mivra {

namespace fs = std::filesystem;

inline constexpr std::string_view kProxyBackupFileName = "macos-proxy-backup.json";
// Begins the error of a restore that could not put everything back; the tool's message follows.
inline constexpr std::string_view kProxyRestoreFailure = "无法恢复系统代理设置：";

// What the system proxy changes the desktop through: networksetup for every network service, and
// the desktop's own settings where the platform has them (null elsewhere).
struct SystemProxyTools {
  SystemProxyTools(CommandRunner& networksetup,  // NOLINT: a runner alone is the macOS case
                   platform::DesktopProxySettings* desktop = nullptr)
      : networksetup(networksetup), desktop(desktop) {}

  CommandRunner& networksetup;
  platform::DesktopProxySettings* desktop;
};

// One proxy kind of one network service, as networksetup reports it.
struct ProxySetting {
  bool enabled = false;
  std::string server;      // as printed (may be empty)
  std::uint16_t port = 0;  // 0 when none or unreadable

  bool operator==(const ProxySetting&) const = default;
};

// The enabled service names of `networksetup -listallnetworkservices`, in order.
std::vector<std::string> parse_macos_network_services(std::string_view text);
// The output of one of networksetup's proxy getters.
ProxySetting parse_proxy_getter_output(std::string_view text);
// The domains of `networksetup -getproxybypassdomains`, in order (none when it says so).
std::vector<std::string> parse_bypass_domains_output(std::string_view text);

// What a preparation found: the services to change and where their backup is.
struct PreparedSystemProxy {
  fs::path backup_path;
  std::vector<std::string> services;
  bool wrote_first_backup = false;  // by this preparation; false when a backup was already there
};

// Points the system proxy at 127.0.0.1:`port` in two halves, so the first can run on a thread of
// its own while the core starts. The preparation changes nothing the user sees: it lists the
// services and writes a first backup of their settings (a backup already there only has its
// `mivraPort` moved, by `apply`); a first backup that cannot be written is the error `apply`
// answers, with nothing changed. `apply` then sets the proxy on every service; when no service
// accepted the web proxy, the services are restored before the error is answered, so nothing is
// left pointing at a port that will not answer. Left without `apply`, the preparation is stopped at
// its next tool call, waited for and taken back, so the system proxy and its backup are as they
// were before.
class SystemProxyPreparation {
 public:
  SystemProxyPreparation(const AppContext& app, std::uint16_t port, SystemProxyTools tools);
  SystemProxyPreparation(const SystemProxyPreparation&) = delete;
  SystemProxyPreparation& operator=(const SystemProxyPreparation&) = delete;
  ~SystemProxyPreparation();

  // Waits for the preparation, then applies it; the preparation's error when it failed.
  Status apply();

 private:
  const AppContext& app_;
  std::uint16_t port_;
  SystemProxyTools tools_;
  std::optional<Result<PreparedSystemProxy>> prepared_;
  bool applied_ = false;
  std::jthread worker_;  // last: it writes `prepared_`
};

// Puts back the settings recorded in the backup file and deletes it. When a setting could not be
// written, the others are still put back, the file goes all the same and the error is
// `kProxyRestoreFailure` with the tool's message, told this once. A damaged backup is deleted so
// it cannot block later restores; a service that no longer exists has nothing to put back.
Status restore_system_proxy(const AppContext& app, SystemProxyTools tools);

}  // namespace mivra
