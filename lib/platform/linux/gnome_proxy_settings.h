#pragma once
// GNOME's desktop proxy settings (org.gnome.system.proxy) as the program's proxy changes them: the
// mode, the ignore-hosts list and the HTTP, HTTPS and SOCKS hosts and ports.
//
// The record maps each schema to its keys: the value the user set, as gsettings prints it, or null
// when the user had not set the key (it follows the schema's or the site's default). Only keys
// that can be written are recorded: a locked key is never changed by the program, so there is
// nothing to put back. Putting a record back sets the first kind and resets the second, so a
// setting the user never touched keeps following the defaults, wherever they come from. The user
// values are read through GIO; the changes are made with the gsettings tool.

#include <filesystem>

#include "base/process.h"
#include "platform/desktop_proxy.h"
#include "platform/linux/gsettings.h"

namespace mivra::platform::gnome {

class ProxySettings final : public DesktopProxySettings {
 public:
  ProxySettings(CommandRunner& runner, fs::path gsettings);

  Status check_settable() override;
  Result<Json> record() override;
  Status put_back(const Json& record, const Json& connected) override;

 private:
  Gsettings gsettings_;
};

}  // namespace mivra::platform::gnome
