/*
 * Checks which contents of the mode file are honoured and which fall back to proxy; the name must
 * match exactly, without other case or blanks.
 */
#include "profile/tunnel_mode_preference.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

TEST(TunnelModePreference, FromDirAnswersTheStoredModeElseProxy) {
  const testing::TempDir data;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"mode":"tun"})", "tun"},
      {R"({"mode":"proxy"})", "proxy"},
      {R"({"mode":"TUN"})", "proxy"},
      {R"({"mode":" tun"})", "proxy"},
      {R"({"mode":1})", "proxy"},
      {"[]", "proxy"},
      {"", "proxy"},
      {R"({"mode":"tun","x":1})", "tun"},
  };
  // Runs before the first write, so it covers the missing file.
  EXPECT_EQ(tunnel_mode_name(read_preferred_tunnel_mode_from_dir(data.path())), "proxy");
  for (const auto& [text, mode] : cases) {
    // Every case overwrites the same file.
    ASSERT_TRUE(write_file(data.path() / kTunnelModeFileName, text).ok());
    EXPECT_EQ(tunnel_mode_name(read_preferred_tunnel_mode_from_dir(data.path())), mode) << text;
  }
}

}  // namespace
}  // namespace mivra
