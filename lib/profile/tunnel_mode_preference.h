#pragma once
// The tunnel-mode preference the user stored in "tunnel-mode.json" of the app data directory.
// Whether the tunnel helper can honour it is the connection engine's question; this only reads
// the file, so the configuration builder and the engine share one reader.

#include <filesystem>
#include <optional>
#include <string_view>

#include "routing/tunnel_mode_kind.h"

namespace mivra {

inline constexpr std::string_view kTunnelModeFileName = "tunnel-mode.json";

// The mode the file names when it holds an object whose `mode` is "proxy" or "tun".
std::optional<TunnelMode> stored_tunnel_mode(const std::filesystem::path& data_dir);

// The stored mode as stored (TUN even without a helper), else proxy. Never runs the helper.
TunnelMode read_preferred_tunnel_mode_from_dir(const std::filesystem::path& data_dir);

}  // namespace mivra
