#pragma once
// A SOCKS5 server (no authentication, CONNECT only) on 127.0.0.1 (or a test address of the
// test's own network namespace), port 0, for tests: it stands for a proxy node, counts the
// connections it accepts and relays each one to its target. Targets must be loopback: IP
// literals, "localhost", or hosts listed in the host table.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mivra::testing {

class Socks5Upstream {
 public:
  using Hosts = std::map<std::string, std::string>;

  // `hosts` maps test host names (e.g. "check.test") and test addresses to loopback literals.
  explicit Socks5Upstream(Hosts hosts = {}, const std::string& listen_ip = "127.0.0.1");
  ~Socks5Upstream();  // stops accepting, ends open relays and joins their threads
  Socks5Upstream(const Socks5Upstream&) = delete;
  Socks5Upstream& operator=(const Socks5Upstream&) = delete;

  std::uint16_t port() const;
  // Connections accepted so far (every TCP connection, whatever became of its request).
  std::size_t connection_count() const;
  // Targets of the CONNECT requests received, as "host:port", in arrival order.
  std::vector<std::string> targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mivra::testing
