#include "testing/socks5_upstream.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "testing/proxy_wire.h"

namespace mivra::testing {
namespace {

using namespace std::chrono_literals;

// Answers each connection with "echo:" and the first bytes it received, then closes.
class EchoServer {
 public:
  EchoServer() : listener_(std::move(wire::listen_loopback(0).value())) {
    thread_ = std::thread([this] {
      for (;;) {
        UniqueFd fd(::accept(listener_.get(), nullptr, nullptr));
        if (!fd.valid()) return;
        char buffer[256];
        ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        (void)wire::write_all(fd.get(), "echo:" + std::string(buffer, static_cast<std::size_t>(n)),
                              wire::deadline_in(5s));
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return wire::local_port(listener_.get()); }

 private:
  UniqueFd listener_;
  std::thread thread_;
};

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  while (wire::wait_readable(fd, wire::deadline_in(5s))) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(Socks5Upstream, RelaysToLoopbackTargetsAndCountsConnections) {
  EchoServer echo;
  Socks5Upstream upstream(Socks5Upstream::Hosts{{"echo.test", "127.0.0.1"}});
  for (const char* host : {"echo.test", "127.0.0.1"}) {
    auto conn = wire::connect_tcp("127.0.0.1", upstream.port(), 2s);
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto status = wire::socks5_client_connect(conn.value().get(), {host, echo.port()}, std::nullopt,
                                              std::nullopt, wire::deadline_in(5s));
    ASSERT_TRUE(status.ok()) << status.error();
    ASSERT_TRUE(wire::write_all(conn.value().get(), "ping", wire::deadline_in(5s)).ok());
    EXPECT_EQ(read_all(conn.value().get()), "echo:ping");
  }
  EXPECT_EQ(upstream.connection_count(), 2u);
  const std::string port = std::to_string(echo.port());
  EXPECT_EQ(upstream.targets(),
            (std::vector<std::string>{"echo.test:" + port, "127.0.0.1:" + port}));
}

TEST(Socks5Upstream, RefusesTargetsOffLoopback) {
  Socks5Upstream upstream;
  for (const char* host : {"192.0.2.1", "unknown.test"}) {
    auto conn = wire::connect_tcp("127.0.0.1", upstream.port(), 2s);
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto status = wire::socks5_client_connect(conn.value().get(), {host, 443}, std::nullopt,
                                              std::nullopt, wire::deadline_in(5s));
    ASSERT_FALSE(status.ok()) << host;
    EXPECT_EQ(status.error(), "socks5: connect failed with code 2");
  }
  EXPECT_EQ(upstream.connection_count(), 2u);
}

TEST(ProxyUpstream, HttpConnectFormRelaysToLoopbackAndRefusesTheRest) {
  EchoServer echo;
  ProxyUpstream upstream(ProxyUpstream::Protocol::kHttpConnect, {{"echo.test", "127.0.0.1"}});
  auto conn = wire::connect_tcp("127.0.0.1", upstream.port(), 2s);
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto status = wire::http_client_connect(conn.value().get(), {"echo.test", echo.port()},
                                          std::nullopt, std::nullopt, wire::deadline_in(5s));
  ASSERT_TRUE(status.ok()) << status.error();
  ASSERT_TRUE(wire::write_all(conn.value().get(), "ping", wire::deadline_in(5s)).ok());
  EXPECT_EQ(read_all(conn.value().get()), "echo:ping");

  auto refused = wire::connect_tcp("127.0.0.1", upstream.port(), 2s);
  ASSERT_TRUE(refused.ok()) << refused.error();
  status = wire::http_client_connect(refused.value().get(), {"192.0.2.1", 443}, std::nullopt,
                                     std::nullopt, wire::deadline_in(5s));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "http connect: HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(upstream.targets(), (std::vector<std::string>{
                                    "echo.test:" + std::to_string(echo.port()), "192.0.2.1:443"}));
}

}  // namespace
}  // namespace mivra::testing
