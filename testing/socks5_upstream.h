#pragma once
// Proxy nodes for tests.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mivra::testing {

// A proxy node for tests on 127.0.0.1 (or a test address of the test's own network namespace),
// port 0: it speaks SOCKS5 (no authentication, CONNECT only) or HTTP CONNECT, counts the
// connections it accepts and relays each one to its target. Targets must be loopback: IP
// literals, "localhost", or hosts listed in the host table.
class ProxyUpstream {
 public:
  enum class Protocol { kSocks5, kHttpConnect };
  using Hosts = std::map<std::string, std::string>;

  // `hosts` maps test host names (e.g. "check.test") and test addresses to loopback literals.
  explicit ProxyUpstream(Protocol protocol, Hosts hosts = {},
                         const std::string& listen_ip = "127.0.0.1");
  ~ProxyUpstream();  // stops accepting, ends open relays and joins their threads
  ProxyUpstream(const ProxyUpstream&) = delete;
  ProxyUpstream& operator=(const ProxyUpstream&) = delete;

  std::uint16_t port() const;
  // Connections accepted so far (every TCP connection, whatever became of its request).
  std::size_t connection_count() const;
  // Targets of the CONNECT requests received, as "host:port", in arrival order.
  std::vector<std::string> targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The usual node of the tests.
class Socks5Upstream : public ProxyUpstream {
 public:
  explicit Socks5Upstream(Hosts hosts = {}, const std::string& listen_ip = "127.0.0.1")
      : ProxyUpstream(Protocol::kSocks5, std::move(hosts), listen_ip) {}
};

}  // namespace mivra::testing
