#include "routing/tunnel_mode_kind.h"

#include <gtest/gtest.h>

namespace mivra {
namespace {

TEST(TunnelModeKind, NamesOnlyTheExactWords) {
  const struct {
    std::string_view name;
    std::optional<TunnelMode> mode;
  } cases[] = {
      {"proxy", TunnelMode::kProxy}, {"tun", TunnelMode::kTun}, {"TUN", std::nullopt},
      {" tun", std::nullopt},        {"Proxy", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel_mode_named(c.name), c.mode) << c.name;
}

TEST(TunnelModeKind, JsonIsTheNameOrNull) {
  EXPECT_EQ(tunnel_mode_json(TunnelMode::kTun), Json("tun"));
  EXPECT_EQ(tunnel_mode_json(TunnelMode::kProxy), Json("proxy"));
  EXPECT_EQ(tunnel_mode_json(std::nullopt), Json(nullptr));
}

}  // namespace
}  // namespace mivra
