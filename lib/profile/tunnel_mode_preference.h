#pragma once
// The tunnel-mode preference the user stored in "tunnel-mode.json" of the app data directory.
// Whether the tunnel helper can honour it is the connection engine's question; this only reads
// the file, so the configuration builder and the engine share one reader.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mivra {

inline constexpr std::string_view kTunnelModeFileName = "tunnel-mode.json";

// The `mode` text of the file when it holds an object with a text `mode`.
std::optional<std::string> stored_tunnel_mode(const std::filesystem::path& data_dir);

// The stored mode as stored ("tun" even without a helper), else "proxy". Never runs the helper.
std::string read_preferred_tunnel_mode_from_dir(const std::filesystem::path& data_dir);

}  // namespace mivra
