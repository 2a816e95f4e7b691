#pragma once
// The two capture modes a core runs in. Inside the program a mode is always a `TunnelMode`; its
// name ("proxy" or "tun") appears only where a mode leaves or enters the program: the stored
// preference, the page's commands and events, and the agent's answers.

#include <optional>
#include <string_view>

#include "base/json.h"

namespace mivra {

enum class TunnelMode {
  kProxy,  // sing-box behind one local mixed inbound that the system proxy points at
  kTun,    // sing-box with a TUN inbound that takes every connection of the system
};

// "proxy" or "tun".
constexpr std::string_view tunnel_mode_name(TunnelMode mode) {
  return mode == TunnelMode::kTun ? "tun" : "proxy";
}

// The mode `name` names; nothing for any other text.
constexpr std::optional<TunnelMode> tunnel_mode_named(std::string_view name) {
  if (name == tunnel_mode_name(TunnelMode::kProxy)) return TunnelMode::kProxy;
  if (name == tunnel_mode_name(TunnelMode::kTun)) return TunnelMode::kTun;
  return std::nullopt;
}

// The mode's name, or null without a mode.
inline Json tunnel_mode_json(std::optional<TunnelMode> mode) {
  return mode ? Json(tunnel_mode_name(*mode)) : Json(nullptr);
}

}  // namespace mivra
