#include "platform/desktop_proxy.h"

namespace mivra::platform {

DesktopProxySettings* desktop_proxy_settings() { return nullptr; }

}  // namespace mivra::platform
