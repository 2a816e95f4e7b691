#include "profile/config_builder.h"
#include "profile/config_tags.h"

namespace mivra {

Json build_inbounds() {
  // No interface_name: the system names the TUN interface.
  return Json::array({{
      {"type", "tun"},
      {"tag", config_tags::kTunIn},
      {"address", Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
      {"mtu", 1400},
      {"dns_mode", "hijack"},
      {"auto_route", true},
      {"strict_route", true},
      {"stack", "gvisor"},
  }});
}

}  // namespace mivra
