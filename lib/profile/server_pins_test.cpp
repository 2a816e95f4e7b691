#include "profile/server_pins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/scripted_lookup.h"

namespace mivra {
namespace {

// A configuration as the builder makes it, reduced to what pinning reads and writes.
Json config_with(Json outbounds) {
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  return {{"dns", {{"servers", Json::array({{{"type", "local"}, {"tag", "local-dns"}}})}}},
          {"outbounds", std::move(outbounds)}};
}

Json outbound(const std::string& tag, const std::string& server) {
  return {{"type", "trojan"},
          {"tag", tag},
          {"server", server},
          {"server_port", 443},
          {"tls", {{"enabled", true}}}};
}

const Json kNode = {{"id", "direct:3"}, {"name", "香港 01"}};

struct RefusalCase {
  std::string name;
  std::vector<std::string> answer;  // empty: the lookup fails
  std::string reason;               // what follows the server in the message
};

// Every answer that leads anywhere but the public internet refuses the node, naming it.
TEST(ServerPins, ANameLeadingToANonPublicAddressRefusesTheNode) {
  const std::vector<RefusalCase> cases = {
      {"loopback", {"127.0.0.1"}, " 解析到非公网地址 127.0.0.1，已拒绝使用。"},
      {"metadata", {"169.254.169.254"}, " 解析到非公网地址 169.254.169.254，已拒绝使用。"},
      {"private after a public one",
       {"8.8.8.8", "10.0.0.7"},
       " 解析到非公网地址 10.0.0.7，已拒绝使用。"},
      {"shared address space", {"100.64.0.1"}, " 解析到非公网地址 100.64.0.1，已拒绝使用。"},
      {"unspecified", {"0.0.0.0"}, " 解析到非公网地址 0.0.0.0，已拒绝使用。"},
      {"IPv6 loopback", {"::1"}, " 解析到非公网地址 ::1，已拒绝使用。"},
      {"IPv6 unique local", {"2a00::1", "fd00::5"}, " 解析到非公网地址 fd00::5，已拒绝使用。"},
      {"IPv4-mapped private",
       {"::ffff:192.168.1.1"},
       " 解析到非公网地址 ::ffff:192.168.1.1，已拒绝使用。"},
      {"no address at all", {"not an address"}, " 无法解析：没有地址"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json config = config_with(Json::array({outbound("proxy", "HK01.Nodes.Example")}));
    const Json before = config;
    const Status pinned = pin_node_servers(
        config, kNode, testing::scripted_lookup({{"hk01.nodes.example", c.answer}}));
    ASSERT_FALSE(pinned.ok());
    EXPECT_EQ(pinned.error(), "线路「香港 01」的服务器 HK01.Nodes.Example" + c.reason);
    EXPECT_EQ(config, before);
  }
}

TEST(ServerPins, AFailedOrMissingLookupRefusesTheNode) {
  Json config = config_with(Json::array({outbound("proxy", "hk01.nodes.example")}));
  const HostLookup failing = [](const std::string&,
                                std::uint16_t) -> Result<std::vector<IpAddress>> {
    return Error{"Name or service not known"};
  };
  auto refused = pin_node_servers(config, {{"id", "direct:3"}}, failing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "线路「direct:3」的服务器 hk01.nodes.example 无法解析：Name or service not known");
  auto without = pin_node_servers(config, Json::object(), HostLookup());
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error(),
            "线路「所选线路」的服务器 hk01.nodes.example 无法解析：未配置域名解析");
}

// The core reaches each name only at the addresses checked, through a table of its own; the name
// stays in `server` for TLS.
TEST(ServerPins, PublicAnswersArePinnedForTheCoreAndTheNameStays) {
  int lookups = 0;
  std::vector<std::uint16_t> ports;
  const HostLookup counting = [&](const std::string& host, std::uint16_t port) {
    ++lookups;
    ports.push_back(port);
    return testing::scripted_lookup({{"exit.example", {"2a00::1", "8.8.4.4"}}})(host, port);
  };
  Json entry = outbound("chain-entry", "Entry.Example");
  Json exit = outbound("chain-exit", "exit.example");
  exit["detour"] = "chain-entry";
  Json again = outbound("proxy", "entry.example");
  Json literal = outbound("literal", "8.8.8.8");
  Json config = config_with(Json::array({entry, exit, again, literal}));

  ASSERT_TRUE(pin_node_servers(config, kNode, counting).ok());
  EXPECT_EQ(lookups, 2);  // one per name, whatever its case; none for an address
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{443, 443}));

  const Json& servers = config["dns"]["servers"];
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[1], Json::parse(R"({"type": "hosts", "tag": "node-servers", "predefined": {
      "entry.example": ["11.222.0.1"], "exit.example": ["2a00::1", "8.8.4.4"]}})"));
  const Json& outbounds = config["outbounds"];
  EXPECT_EQ(outbounds[0]["server"], "Entry.Example");
  EXPECT_EQ(outbounds[0]["domain_resolver"], "node-servers");
  EXPECT_EQ(outbounds[0]["tls"], Json::parse(R"({"enabled": true})"));
  EXPECT_EQ(outbounds[1]["domain_resolver"], "node-servers");
  EXPECT_EQ(outbounds[1]["detour"], "chain-entry");
  EXPECT_EQ(outbounds[2]["domain_resolver"], "node-servers");
  EXPECT_FALSE(outbounds[3].contains("domain_resolver"));
  EXPECT_FALSE(outbounds[4].contains("domain_resolver"));  // "direct"
}

TEST(ServerPins, ANodeOfAddressesOnlyNeedsNoTable) {
  Json config = config_with(Json::array({outbound("proxy", "2a00::1")}));
  const Json before = config;
  ASSERT_TRUE(pin_node_servers(config, kNode, testing::scripted_lookup()).ok());
  EXPECT_EQ(config, before);

  Json local = config_with(Json::array({outbound("proxy", "127.0.0.1")}));
  auto refused = pin_node_servers(local, kNode, testing::scripted_lookup());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "线路「香港 01」的服务器 127.0.0.1 不是公网地址，已拒绝使用。");
}

}  // namespace
}  // namespace mivra
