#include "testing/proxy_wire.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <thread>

namespace mivra::testing::wire {
namespace {

TEST(ProxyWire, ParsesHostPort) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> default_port;
    bool ok;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"example.test:443", std::nullopt, true, "example.test", 443},
      {"[::1]:8080", std::nullopt, true, "::1", 8080},
      {"127.0.0.1", 80, true, "127.0.0.1", 80},
      {"127.0.0.1", std::nullopt, false, "", 0},
      {"host:0", std::nullopt, false, "", 0},
      {"host:65536", std::nullopt, false, "", 0},
      {"host:12x", std::nullopt, false, "", 0},
      {"[::1", std::nullopt, false, "", 0},
      {":80", std::nullopt, false, "", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_host_port(c.text, c.default_port);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
  EXPECT_EQ((Destination{"::1", 80}).to_string(), "[::1]:80");
}

TEST(ProxyWire, ClassifiesAddresses) {
  struct Case {
    const char* ip;
    bool loopback;
    bool is_private;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},     {"127.255.0.9", true, true}, {"::1", true, true},
      {"10.1.2.3", false, true},     {"172.16.0.1", false, true}, {"172.32.0.1", false, false},
      {"192.168.1.1", false, true},  {"100.64.0.1", false, true}, {"169.254.1.1", false, true},
      {"fd00::1", false, true},      {"fe80::1", false, true},    {"192.0.2.1", false, false},
      {"2001:db8::1", false, false}, {"not-an-ip", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_ip(c.ip), c.loopback) << c.ip;
    EXPECT_EQ(is_private_ip(c.ip), c.is_private) << c.ip;
  }
  EXPECT_TRUE(ip_in_cidr("203.0.113.7", "203.0.113.0/24"));
  EXPECT_FALSE(ip_in_cidr("203.0.114.7", "203.0.113.0/24"));
  EXPECT_TRUE(ip_in_cidr("203.0.113.7", "203.0.113.7"));
  EXPECT_FALSE(ip_in_cidr("203.0.113.7", "203.0.113.0/33"));
  EXPECT_FALSE(ip_in_cidr("::ffff:203.0.113.7", "203.0.113.0/24"));
}

TEST(ProxyWire, MapsOnlyToLoopback) {
  const std::map<std::string, std::string> hosts = {{"node-a.test", "127.0.0.2"},
                                                    {"evil.test", "192.0.2.1"}};
  struct Case {
    const char* host;
    const char* address;  // nullptr: refused
  };
  const Case cases[] = {
      {"node-a.test", "127.0.0.2"}, {"localhost", "127.0.0.1"}, {"::1", "::1"},
      {"127.0.0.1", "127.0.0.1"},   {"evil.test", nullptr},     {"example.com", nullptr},
      {"192.0.2.1", nullptr}};
  for (const auto& c : cases) {
    auto address = loopback_address_for(c.host, hosts);
    ASSERT_EQ(address.ok(), c.address != nullptr) << c.host;
    if (c.address) {
      EXPECT_EQ(address.value(), c.address);
    }
  }
}

TEST(ProxyWire, Base64MatchesTheStandardVectors) {
  // RFC 4648, section 10.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : vectors) EXPECT_EQ(base64(in), out);
}

// What follows the head (a body, the tunnelled bytes) stays unread for the relay, however the
// head arrives: in one piece with more behind it, or cut anywhere, even inside its blank line.
TEST(ProxyWire, ReadsTheHeadAndNothingAfterIt) {
  const std::string head = "GET http://check.test/ HTTP/1.1\r\nHost: check.test\r\n\r\n";
  const std::string rest = "BODY\r\n\r\nMORE";
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, head.size() - 3, head.size() - 1,
                          head.size(), head.size() + 2}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    UniqueFd reader(fds[0]), writer(fds[1]);
    const std::string sent = head + rest;
    std::thread sender([&] {
      (void)write_all(writer.get(), sent.substr(0, cut), deadline_in(std::chrono::seconds(5)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)write_all(writer.get(), sent.substr(cut), deadline_in(std::chrono::seconds(5)));
      ::shutdown(writer.get(), SHUT_WR);
    });
    auto read = read_http_head(reader.get(), deadline_in(std::chrono::seconds(5)));
    std::string after(rest.size(), '\0');
    const Status tail =
        read_exact(reader.get(), after.data(), after.size(), deadline_in(std::chrono::seconds(5)));
    sender.join();
    ASSERT_TRUE(read.ok()) << cut;
    EXPECT_EQ(read.value(), head) << cut;
    ASSERT_TRUE(tail.ok()) << cut;
    EXPECT_EQ(after, rest) << cut;
  }
}

}  // namespace
}  // namespace mivra::testing::wire
