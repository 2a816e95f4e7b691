#include "profile/public_host.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    {"0.0.0.0", false}, {"0.255.255.255", false}, {"1.0.0.0", true},
    {"9.255.255.255", true}, {"10.0.0.0", false}, {"10.255.255.255", false}, {"11.0.0.0", true},
    {"10.1.2.3", false},
    {"126.255.255.255", true}, {"127.0.0.0", false}, {"127.255.255.255", false},
    {"128.0.0.0", true},
    // 224.0.0.0 and above
    {"223.255.255.255", true}, {"224.0.0.0", false}, {"239.255.255.255", false},
    {"240.0.0.1", false}, {"255.255.255.255", false},
    // 169.254.0.0/16
    {"169.253.255.255", true}, {"169.254.0.0", false}, {"169.254.255.255", false},
    {"169.255.0.0", true},
    // 100.64.0.0/10
    {"100.63.255.255", true}, {"100.64.0.0", false}, {"100.100.1.1", false},
    {"100.127.255.255", false}, {"100.128.0.1", true},
    // 172.16.0.0/12
    {"172.15.255.255", true}, {"172.16.0.0", false}, {"172.31.255.255", false},
    {"172.32.0.1", true},
    // 192.0.0.0/16 as a whole, 192.168.0.0/16, 192.88.99.0/24
    {"191.255.255.255", true}, {"192.0.0.0", false}, {"192.0.9.1", false},
    {"192.0.255.255", false}, {"192.1.0.0", true},
    {"192.167.255.255", true}, {"192.168.0.0", false}, {"192.168.255.255", false},
    {"192.169.0.0", true},
    {"192.88.98.255", true}, {"192.88.99.0", false}, {"192.88.99.255", false},
    {"192.88.100.0", true},
    // 198.18.0.0/15, 198.51.0.0/16 as a whole
    {"198.17.255.255", true}, {"198.18.0.0", false}, {"198.19.255.255", false},
    {"198.20.0.0", true},
    {"198.50.255.255", true}, {"198.51.0.0", false}, {"198.51.255.255", false},
    {"198.52.0.0", true},
    // 203.0.0.0/16 as a whole
    {"202.255.255.255", true}, {"203.0.0.0", false}, {"203.0.255.255", false},
    {"203.1.0.0", true},
    {"8.8.8.8", true},
    // IPv6
    {"::", false}, {"::1", false}, {"::2", true}, {"[::1]", false},
    {"fbff:ffff::1", true}, {"fc00::", false}, {"fd00::1", false},
    {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"fe00::", true},
    {"fe7f:ffff::1", true}, {"fe80::", false}, {"febf:ffff::1", false}, {"fec0::1", true},
    {"ff02::1", true}, {"2001:db8::1", true}, {"[2001:DB8::1]", true}, {"2606:4700::1111", true},
    {"::1.2.3.4", true},  // IPv4-compatible, not mapped
    // IPv4-mapped IPv6 judged as IPv4
    {"::ffff:192.168.1.1", false}, {"::ffff:10.0.0.1", false}, {"::ffff:127.0.0.1", false},
    {"::ffff:8.8.8.8", true}, {"::ffff:c0a8:101", false}, {"::FFFF:100.128.0.1", true},
    {"fe80::1%eth0", false},  // a zone is not part of an address
    // Names
    {"example.com", true}, {"Node-A.Example.COM", true}, {"  example.com\t", true},
    {"a.b", true}, {"xn--fsq.com", true}, {"1.2.3.a", true}, {"a.0xg", true},
    // a last label that is a number makes resolvers read an IPv4 address
    {"1.2.3.256", false}, {"1.2.3", false}, {"127.1", false}, {"100.120.1", false},
    {"0x7f.1", false}, {"0X7F.0.0.1", false}, {"0177.0.0.1", false}, {"00.1.2.3", false},
    {"example.08", false}, {"example.0x", false}, {"8.8.8.08", false},
    {"example", false}, {"12345", false}, {"example.com.", false}, {".example.com", false},
    {"a..b", false}, {"my_host.com", false}, {"-a.com", false}, {"a-.com", false},
    {"localhost", false}, {"LOCALHOST", false}, {"printer.local", false}, {"app.localhost", false},
    {"svc.internal", false}, {"local", false}, {"notlocal.com", true}, {"internal.com", true},
    {"exa mple.com", false}, {"exa\u00a0mple.com", false}, {"user@example.com", false},
    {"example.com/x", false}, {"example.com?x", false}, {"example.com#x", false},
    {"ex%41mple.com", false}, {"a\\b.com", false}, {"example.com:443", false},
    {"", false}, {"   ", false}, {"[]", false},
    {std::string(63, 'a') + ".com", true}, {std::string(64, 'a') + ".com", false},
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

TEST(IsPublicTest, BuiltAddresses) {
  EXPECT_FALSE(is_public(IpAddress::v4({192, 168, 0, 1})));
  EXPECT_TRUE(is_public(IpAddress::v4({1, 1, 1, 1})));
  EXPECT_FALSE(is_public(IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1})));
  EXPECT_TRUE(is_public(IpAddress::v6({0x20, 0x01, 0x0d, 0xb8})));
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
