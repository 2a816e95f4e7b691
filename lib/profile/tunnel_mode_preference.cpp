/*
 * Reads the stored tunnel mode from its JSON file, answering nothing or proxy when the file gives
 * no usable one.
 */
#include "profile/tunnel_mode_preference.h"

#include "base/json.h"

namespace mivra {

std::optional<TunnelMode> stored_tunnel_mode(const std::filesystem::path& data_dir) {
  const auto value = read_json_file(data_dir / kTunnelModeFileName);
  if (!value || !value->is_object()) return std::nullopt;
  const std::optional<std::string> name = json_string_member(*value, "mode");
  // An unknown name also ends as no mode.
  return name ? tunnel_mode_named(*name) : std::nullopt;
}

TunnelMode read_preferred_tunnel_mode_from_dir(const std::filesystem::path& data_dir) {
  return stored_tunnel_mode(data_dir).value_or(TunnelMode::kProxy);
}

}  // namespace mivra
