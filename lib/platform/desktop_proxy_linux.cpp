#include "platform/desktop_proxy.h"
#include "platform/linux/gnome_proxy_settings.h"

namespace mivra::platform {

DesktopProxySettings* desktop_proxy_settings() {
  static gnome::ProxySettings settings(system_command_runner(), fs::path(gnome::kGsettingsPath));
  return &settings;
}

}  // namespace mivra::platform
