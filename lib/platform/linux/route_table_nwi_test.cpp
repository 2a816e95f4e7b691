#include "platform/linux/route_table_nwi.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/platform_command_runner.h"
#include "platform/tools.h"
#include "testing/scripted_command_runner.h"
#include "testing/temp_dir.h"

namespace mivra::platform {
namespace {

// /proc/net/route of a laptop on Wi-Fi and Ethernet with a WireGuard tunnel that holds a default
// route of its own, plus a default route that is down and two link routes.
constexpr std::string_view kRouteTable =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT           "
    "\n"
    "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0                \n"
    "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0                 \n"
    "wg0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0                  \n"
    "eth1\t00000000\t0100000A\t0002\t0\t0\t10\t00000000\t0\t0\t0                 \n"
    "eth0\t0000000A\t00000000\t0001\t0\t0\t100\t000000FF\t0\t0\t0                 \n"
    "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0                \n";

TEST(RouteTableNwi, DefaultRoutesThatAreUpByMetric) {
  EXPECT_EQ(default_route_interfaces(kRouteTable),
            (std::vector<std::string>{"wg0", "eth0", "wlan0"}));
  EXPECT_TRUE(default_route_interfaces("Iface\tDestination\n").empty());
  EXPECT_TRUE(default_route_interfaces("").empty());
}

TEST(RouteTableNwi, ServesScutilThroughThePlatformRunner) {
  testing::TempDir dir;
  const auto table = dir.path() / "route";
  ASSERT_TRUE(write_file(table, kRouteTable).ok());
  testing::ScriptedCommandRunner inner;
  PlatformCommandRunner runner(inner, StandInOptions{"/usr/bin/gsettings", false, table});

  CommandRequest request;
  request.program = kScutilPath;
  request.args = {"--nwi"};
  auto answer = runner.run(request);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value().status.code, 0);
  EXPECT_NE(answer.value().stdout_text.find("\nNetwork interfaces: wg0 eth0 wlan0\n"),
            std::string::npos)
      << answer.value().stdout_text;
  EXPECT_TRUE(inner.calls().empty());

  request.args = {"--dns"};
  answer = runner.run(request);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value().status.code, 1);
}

TEST(RouteTableNwi, NoTableNoInterface) {
  testing::TempDir dir;
  RouteTableNwi scutil(dir.path() / "missing");
  auto answer = scutil.run({"--nwi"});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value().stdout_text.find("Network interfaces:"), std::string::npos);
}

}  // namespace
}  // namespace mivra::platform
