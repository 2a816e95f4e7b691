#pragma once
// GNOME's desktop proxy settings (org.gnome.system.proxy), recorded and put back whole through
// `gsettings`: the mode, the PAC URL, the ignore-hosts list and each protocol's host and port.
//
// The record maps each schema to its keys: the value as gsettings prints it when the user set
// it, or null when the key follows the desktop's default. Putting it back sets the first kind
// and resets the second, so a setting the user never touched keeps following the default
// instead of being pinned to today's default value.

#include <filesystem>

#include "base/process.h"
#include "platform/desktop_proxy.h"
#include "platform/linux/gsettings.h"

namespace mivra::platform::gnome {

class ProxySettings final : public DesktopProxySettings {
 public:
  ProxySettings(CommandRunner& runner, fs::path gsettings);

  Result<Json> record() override;
  Status put_back(const Json& record) override;

 private:
  Gsettings gsettings_;
};

}  // namespace mivra::platform::gnome
