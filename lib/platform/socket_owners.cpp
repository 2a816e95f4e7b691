#include "platform/socket_owners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>

#include <cstring>


namespace mivra::platform {
namespace {

SocketEndpoint ipv4_mapped(const in_addr& address, std::uint16_t port) {
  SocketEndpoint endpoint;
  endpoint.address[10] = 0xff;
  endpoint.address[11] = 0xff;
  std::memcpy(endpoint.address.data() + 12, &address, 4);
  endpoint.port = port;
  return endpoint;
}

}  // namespace

std::optional<SocketEndpoint> endpoint_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return ipv4_mapped(v4.sin_addr, ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    SocketEndpoint endpoint;
    std::memcpy(endpoint.address.data(), &v6.sin6_addr, 16);
    endpoint.port = ntohs(v6.sin6_port);
    return endpoint;
  }
  return std::nullopt;
}

SocketEndpoint ipv4_endpoint(std::uint32_t host_order_address, std::uint16_t port) {
  in_addr v4{};
  v4.s_addr = htonl(host_order_address);
  return ipv4_mapped(v4, port);
}

std::optional<std::string> user_name_of(uid_t uid) {
  std::string buffer(16384, '\0');
  passwd record{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

}  // namespace mivra::platform
