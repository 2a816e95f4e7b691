#include "profile/public_host.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mivra {
namespace {

struct HostCase {
  std::string host;
  bool is_public_server_host;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << '"' << c.host << '"'; }

// Every range's first and last address and a neighbour just outside it, the IPv6 prefixes,
// IPv4-mapped addresses and the host-name rules.
const std::vector<HostCase> kHostCases = {
    // 0.0.0.0/8, 10.0.0.0/8, 127.0.0.0/8
    {"0.0.0.0", false},
    {"0.255.255.255", false},
    {"1.0.0.0", true},
    {"9.255.255.255", true},
    {"10.0.0.0", false},
    {"10.255.255.255", false},
    {"11.0.0.0", true},
    {"10.1.2.3", false},
    {"126.255.255.255", true},
    {"127.0.0.0", false},
    {"127.255.255.255", false},
    {"128.0.0.0", true},
    // 224.0.0.0 and above
    {"223.255.255.255", true},
    {"224.0.0.0", false},
    {"239.255.255.255", false},
    {"240.0.0.1", false},
    {"255.255.255.255", false},
    // 169.254.0.0/16
    {"169.253.255.255", true},
    {"169.254.0.0", false},
    {"169.254.255.255", false},
    {"169.255.0.0", true},
    // 100.64.0.0/10
    {"100.63.255.255", true},
    {"100.64.0.0", false},
    {"100.100.1.1", false},
    {"100.127.255.255", false},
    {"100.128.0.1", true},
    // 172.16.0.0/12
    {"172.15.255.255", true},
    {"172.16.0.0", false},
    {"172.31.255.255", false},
    {"172.32.0.1", true},
    // 192.0.0.0/16 as a whole, 192.168.0.0/16, 192.88.99.0/24
    {"191.255.255.255", true},
    {"192.0.0.0", false},
    {"192.0.9.1", false},
    {"192.0.255.255", false},
    {"192.1.0.0", true},
    {"192.167.255.255", true},
    {"192.168.0.0", false},
    {"192.168.255.255", false},
    {"192.169.0.0", true},
    {"192.88.98.255", true},
    {"192.88.99.0", false},
    {"192.88.99.255", false},
    {"192.88.100.0", true},
    // 198.18.0.0/15, 198.51.0.0/16 as a whole
    {"198.17.255.255", true},
    {"198.18.0.0", false},
    {"198.19.255.255", false},
    {"198.20.0.0", true},
    {"198.50.255.255", true},
    {"198.51.0.0", false},
    {"198.51.255.255", false},
    {"198.52.0.0", true},
    // 203.0.0.0/16 as a whole
    {"202.255.255.255", true},
    {"203.0.0.0", false},
    {"203.0.255.255", false},
    {"203.1.0.0", true},
    {"8.8.8.8", true},
    // IPv6: unique local, link-local, site-local, multicast, discard, documentation
    {"[::1]", false},
    {"2606:4700::1111", true},
    {"fbff:ffff::1", true},
    {"fc00::", false},
    {"fd00::1", false},
    {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"fe00::", true},
    {"fe7f:ffff::1", true},
    {"fe80::", false},
    {"febf:ffff::1", false},
    {"fec0::", false},
    {"feff:ffff::1", false},
    {"ff00::", false},
    {"ff02::1", false},
    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"ff::1", true},
    {"100::", false},
    {"100::ffff:ffff:ffff:ffff", false},
    {"100:0:0:1::", true},
    {"2001:db7:ffff::1", true},
    {"2001:db8::1", false},
    {"[2001:DB8::1]", false},
    {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"2001:db9::", true},
    // IPv6 forms that lead to an IPv4 address are judged by it: IPv4-compatible (:: and ::1
    // among them), -mapped and -translated, NAT64 (the local-use prefix by each of its splits)
    // and 6to4
    {"::", false},
    {"::1", false},
    {"::2", false},
    {"::1.2.3.4", true},
    {"::127.0.0.1", false},
    {"::a00:1", false},
    {"::8.8.8.8", true},
    {"::1:0:0:0", true},
    {"::ffff:192.168.1.1", false},
    {"::ffff:10.0.0.1", false},
    {"::ffff:127.0.0.1", false},
    {"::ffff:7f00:1", false},
    {"::ffff:8.8.8.8", true},
    {"::ffff:c0a8:101", false},
    {"::FFFF:100.128.0.1", true},
    {"::ffff:0:7f00:1", false},
    {"::ffff:0:c0a8:101", false},
    {"::ffff:0:808:808", true},
    {"64:ff9b::7f00:1", false},
    {"64:ff9b::10.0.0.1", false},
    {"64:ff9b::808:808", true},
    {"64:ff9b::1:7f00:1", true},  // outside the /96
    {"64:ff9b:1::7f00:1", false},
    {"64:ff9b:1:808:8:808:808:808", true},
    {"64:ff9b:1:a08:8:808:808:808", false},  // 10.8.8.8 when split as a /48 only
    {"64:ff9b:1:80a:8:808:808:808", false},  // ... as a /56 only
    {"64:ff9b:1:808:a:808:808:808", false},  // ... as a /64 only
    {"64:ff9b:1:808:8:808:a00:1", false},    // ... as a /96 only
    {"64:ff9b:2::7f00:1", true},
    {"2002:7f00:1::", false},
    {"2002:c0a8:101::1", false},
    {"2002:c058:6301::", false},
    {"2002:808:808::1", true},
    {"2003::7f00:1", true},
    {"fe80::1%eth0", false},  // a zone is not part of an address
    // Names
    {"example.com", true},
    {"Node-A.Example.COM", true},
    {"  example.com\t", true},
    {"a.b", true},
    {"xn--fsq.com", true},
    {"123.com", true},
    {"1.2.3.4x", true},
    {"example.0x1g", true},
    // names a resolver reads as IPv4 numbers
    {"1.2.3.256", false},
    {"1.2.3", false},
    {"127.1", false},
    {"0x7f.1", false},
    {"0X7F.0.0.1", false},
    {"0177.0.0.1", false},
    {"08.8.8.8", false},
    {"example.123", false},
    {"example.0x1f", false},
    {"example.0x", false},
    {"example", false},
    {"12345", false},
    {"example.com.", false},
    {".example.com", false},
    {"a..b", false},
    {"my_host.com", false},
    {"-a.com", false},
    {"a-.com", false},
    {"localhost", false},
    {"LOCALHOST", false},
    {"printer.local", false},
    {"app.localhost", false},
    {"svc.internal", false},
    {"local", false},
    {"notlocal.com", true},
    {"internal.com", true},
    {"printer.local.", false},
    {"x.internal.", false},
    {"foo.localhost.", false},
    {"printer.local\u3002", false},
    {"printer.local\uff0e", false},
    {"exa mple.com", false},
    {"exa\u00a0mple.com", false},
    {"user@example.com", false},
    {"example.com/x", false},
    {"example.com?x", false},
    {"example.com#x", false},
    {"ex%41mple.com", false},
    {"a\\b.com", false},
    {"example.com:443", false},
    {"", false},
    {"   ", false},
    {"[]", false},
    {std::string(63, 'a') + ".com", true},
    {std::string(64, 'a') + ".com", false},
    {std::string(61, 'a') + "." + std::string(61, 'b') + "." + std::string(61, 'c') + "." +
         std::string(63, 'd'),
     true},  // 253 bytes
    {std::string(61, 'a') + "." + std::string(61, 'b') + "." + std::string(61, 'c') + "." +
         std::string(64, 'd'),
     false},  // 254 bytes
    {"caf\u00e9.com", false},
};

class PublicHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(PublicHostTest, JudgesHost) {
  EXPECT_EQ(is_public_server_host(GetParam().host), GetParam().is_public_server_host)
      << "host: " << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(Table, PublicHostTest, ::testing::ValuesIn(kHostCases));

// is_public on parsed addresses agrees with the table for every bare address in it.
TEST(IsPublicTest, AgreesWithHostTableForAddresses) {
  int checked = 0;
  for (const auto& c : kHostCases) {
    const auto address = parse_ip_address(c.host);
    if (!address) continue;
    EXPECT_EQ(is_public(*address), c.is_public_server_host) << c.host;
    ++checked;
  }
  EXPECT_GT(checked, 70);
}

// The host cases the page's own check reads too (ui/test/unit/subscription.test.ts).
TEST(PublicHostSharedCasesTest, AgreesWithThePage) {
  std::ifstream file(MIVRA_SHARED_OUTBOUND_CASES);
  const nlohmann::json cases = nlohmann::json::parse(file).at("hosts");
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    const std::string host = c.at(0).get<std::string>();
    EXPECT_EQ(is_public_server_host(host), c.at(1).get<bool>()) << "host: " << host;
  }
}

TEST(IsPublicTest, BuiltAddresses) {
  EXPECT_FALSE(is_public(IpAddress::v4({192, 168, 0, 1})));
  EXPECT_TRUE(is_public(IpAddress::v4({1, 1, 1, 1})));
  EXPECT_FALSE(is_public(IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1})));
  EXPECT_TRUE(is_public(IpAddress::v6({0x26, 0x06, 0x47, 0x00})));
  EXPECT_FALSE(is_public(IpAddress::v6({0x20, 0x01, 0x0d, 0xb8})));
}

TEST(ParseIpAddressTest, StrictForms) {
  EXPECT_TRUE(parse_ip_address("1.2.3.4"));
  EXPECT_TRUE(parse_ip_address("::ffff:1.2.3.4"));
  EXPECT_FALSE(parse_ip_address("1.2.3.256"));
  EXPECT_FALSE(parse_ip_address("1.2.3"));
  EXPECT_FALSE(parse_ip_address("[::1]"));
  EXPECT_FALSE(parse_ip_address("fe80::1%1"));
  EXPECT_FALSE(parse_ip_address(std::string("1.2.3.4\0", 8)));
}

}  // namespace
}  // namespace mivra
