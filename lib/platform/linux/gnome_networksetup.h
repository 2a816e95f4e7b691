#pragma once
// A stand-in for the subset of macOS "networksetup" the system-proxy code uses, served over the
// GNOME desktop proxy settings (org.gnome.system.proxy) through the `gsettings` tool.
//
// The desktop appears as one network service, "GNOME", listed only when its proxy schema is
// installed. GNOME has one proxy mode for all kinds and treats a kind as enabled when it has a
// host and a port, so:
//   - a kind reads as enabled when the mode is "manual" and its host and port are set;
//   - setting a kind's server also switches the mode to "manual" (as networksetup's setters
//     switch the proxy on);
//   - switching a kind off clears its host, and the mode returns to "none" once no kind is left;
//   - the bypass domains are the "ignore-hosts" list.
// Output and the option names follow networksetup, so the same parser reads both.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "platform/linux/gsettings.h"

namespace mivra::platform::gnome {

inline constexpr std::string_view kServiceName = "GNOME";
inline constexpr std::string_view kProxySchema = "org.gnome.system.proxy";

// One GVariant string literal as gsettings prints it ('...' or "..." with backslash escapes).
std::optional<std::string> parse_gvariant_string(std::string_view text);
// A GVariant string literal for `gsettings set`.
std::string gvariant_string_literal(std::string_view value);

class Networksetup {
 public:
  Networksetup(CommandRunner& runner, fs::path gsettings);

  // Answers one networksetup call (arguments without the program). A gsettings that cannot start
  // is an error, except for the service list, which then lists no service.
  Result<CommandOutput> run(const std::vector<std::string>& args);

 private:
  bool schema_present();
  Result<CommandOutput> list_services();
  Result<CommandOutput> get_proxy(std::string_view schema);
  Result<CommandOutput> set_proxy(std::string_view schema, const std::string& host,
                                  const std::string& port);
  Result<CommandOutput> set_proxy_state(std::string_view schema, const std::string& state);
  Result<CommandOutput> set_bypass_domains(const std::vector<std::string>& domains);
  // Whether any kind still has a host and a port.
  Result<bool> any_kind_configured();

  Gsettings gsettings_;
};

}  // namespace mivra::platform::gnome
