#include "profile/tunnel_mode_preference.h"

#include "base/json.h"

namespace mivra {

std::optional<std::string> stored_tunnel_mode(const std::filesystem::path& data_dir) {
  const auto value = read_json_file(data_dir / kTunnelModeFileName);
  if (!value || !value->is_object()) return std::nullopt;
  return json_string_member(*value, "mode");
}

std::string read_preferred_tunnel_mode_from_dir(const std::filesystem::path& data_dir) {
  return stored_tunnel_mode(data_dir) == "tun" ? "tun" : "proxy";
}

}  // namespace mivra
